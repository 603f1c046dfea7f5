# cmake -P JoinFiles.cmake <output> <part>...
# Writes the parts, one after another and unchanged, into <output>.
if(CMAKE_ARGC LESS 5)
  message(FATAL_ERROR "usage: cmake -P JoinFiles.cmake <output> <part>...")
endif()
set(joined "")
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE 4 ${last})
  file(READ "${CMAKE_ARGV${index}}" part)
  string(APPEND joined "${part}")
endforeach()
file(WRITE "${CMAKE_ARGV3}" "${joined}")
