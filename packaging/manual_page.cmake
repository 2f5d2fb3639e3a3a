# vx_manual_page(TARGET SUMMARY [DOC FILE HEADING...]): TARGET.1.gz made from the built
# program's --help by help_to_man.py, with the "## HEADING" sections of the Markdown FILE after
# it, installed under share/man/man1. A cross build cannot run the program and makes no page.
function(vx_manual_page target summary)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DOC" "")
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1.gz)
  set(script ${PROJECT_SOURCE_DIR}/packaging/help_to_man.py)
  add_custom_command(OUTPUT ${page}
    COMMAND Python3::Interpreter ${script} $<TARGET_FILE:${target}> ${target} ${summary} ${page}
            ${arg_DOC} ${arg_UNPARSED_ARGUMENTS}
    DEPENDS ${target} ${script} ${arg_DOC}
    COMMENT "manual page of ${target} from its --help" VERBATIM)
  add_custom_target(${target}_manual_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION share/man/man1)
endfunction()
