# vx_manual_page(TARGET SUMMARY): TARGET.1.gz made from the built program's --help by
# help_to_man.py, installed under share/man/man1. A cross build cannot run the program and
# makes no page.
function(vx_manual_page target summary)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1.gz)
  set(script ${PROJECT_SOURCE_DIR}/packaging/help_to_man.py)
  add_custom_command(OUTPUT ${page}
    COMMAND Python3::Interpreter ${script} $<TARGET_FILE:${target}> ${target} ${summary} ${page}
    DEPENDS ${target} ${script}
    COMMENT "manual page of ${target} from its --help" VERBATIM)
  add_custom_target(${target}_manual_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION share/man/man1)
endfunction()
