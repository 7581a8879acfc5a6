# cmake -DPROGRAM=<fuzz program> -DCORPUS=<dir> -DWORK=<dir> -DRUNS=<n> -P ReplayCorpus.cmake
# The test suite's fuzz run, the same every time: the whole corpus, then
# mutations from a fixed seed up to RUNS inputs in all. What it finds goes to
# a directory emptied before and removed after, so no run sees another's.
file(REMOVE_RECURSE ${WORK}/replay)
file(MAKE_DIRECTORY ${WORK}/replay ${WORK}/artifacts)
execute_process(COMMAND ${PROGRAM} -seed=1 -runs=${RUNS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=0
                        -artifact_prefix=${WORK}/artifacts/ ${WORK}/replay ${CORPUS}
                RESULT_VARIABLE status)
file(REMOVE_RECURSE ${WORK}/replay)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${status}); the input is in ${WORK}/artifacts/")
endif()
