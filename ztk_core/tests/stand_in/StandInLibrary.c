/* A small shared library that the run-time loading tests open. */
int ztk_stand_in_answer(void)
{
    return 42;
}
