# Adds tests/winstress to a build whose tests/CMakeLists.txt does not list it yet, once the
# whole tree (and so the server's targets) is read: cmake -DCMAKE_PROJECT_INCLUDE=<this file>.
function(vx_add_winstress)
  if(WIN32 AND NOT TARGET mt_stress)
    include(${CMAKE_SOURCE_DIR}/tests/winstress/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vx_add_winstress)
