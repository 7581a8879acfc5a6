# The device-information database ships as one JSON file per hardware device
# id, the form the readers look up. Its source is one table,
# ztk_core/device/device_info/devices.json: "groups" holds each group's
# variants once, and every entry of "devices" names its variant of each group
# it has, so a value shared by many devices is written in one place.

function(ztk_generate_device_info source out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} table)
  file(MAKE_DIRECTORY ${out_dir})

  string(JSON group_count LENGTH "${table}" groups)
  math(EXPR last_group "${group_count} - 1")
  set(groups "")
  foreach(index RANGE ${last_group})
    string(JSON group MEMBER "${table}" groups ${index})
    list(APPEND groups ${group})
  endforeach()

  # Files are rewritten only when their text changes, so the copies beside
  # the programs are not remade on every configure.
  set(written "")
  string(JSON device_count LENGTH "${table}" devices)
  math(EXPR last "${device_count} - 1")
  foreach(index RANGE ${last})
    string(JSON id MEMBER "${table}" devices ${index})
    string(JSON device GET "${table}" devices ${id})
    string(JSON name GET "${device}" device_name)
    string(JSON type GET "${device}" device_type)
    set(entry "{\"general_info\": {\"device_name\": \"${name}\", \"device_type\": \"${type}\"}}")
    foreach(group IN LISTS groups)
      string(JSON variant ERROR_VARIABLE absent GET "${device}" ${group})
      if(absent)
        continue()
      endif()
      string(JSON values ERROR_VARIABLE unknown GET "${table}" groups ${group} ${variant})
      if(unknown)
        message(FATAL_ERROR "${source}: device ${id} names ${group} \"${variant}\", which groups does not hold")
      endif()
      string(JSON entry SET "${entry}" ${group} "${values}")
    endforeach()
    string(JSON file_text SET "{}" ${id} "${entry}")
    file(WRITE ${out_dir}/${id}.json.new "${file_text}\n")
    file(COPY_FILE ${out_dir}/${id}.json.new ${out_dir}/${id}.json ONLY_IF_DIFFERENT)
    file(REMOVE ${out_dir}/${id}.json.new)
    list(APPEND written ${out_dir}/${id}.json)
  endforeach()

  # A device taken out of the table leaves no file behind.
  file(GLOB existing ${out_dir}/*.json)
  list(REMOVE_ITEM existing ${written})
  if(existing)
    file(REMOVE ${existing})
  endif()
endfunction()
