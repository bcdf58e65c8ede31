# tarvo_layer(TARGET PREFIX FOLDER [PUBLIC deps...] [PRIVATE deps...] [EXCLUDE files...]):
# one static library of the folder src/PREFIX/FOLDER (every .cpp below it, less
# EXCLUDE), or an interface library when the folder holds only headers.
#
# The folder's headers are reached through an include directory of the
# target's own, in which PREFIX/FOLDER links to the folder. A target therefore
# sees only its own headers and those of the layers it links, and an include
# of a folder it does not declare fails to compile: the dependency lists below
# are the layering, kept true by the compiler. Headers a folder's own headers
# include are PUBLIC dependencies; those only its .cpp files include are
# PRIVATE.
function(tarvo_layer target prefix folder)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/src/${prefix}/${folder})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "tarvo_layer(${target}): no folder ${dir}")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(ex ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(include ${CMAKE_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${include}/${prefix})
  file(CREATE_LINK ${dir} ${include}/${prefix}/${folder} SYMBOLIC)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${include})
    target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include})
    target_link_libraries(${target} INTERFACE ${L_PUBLIC} ${L_PRIVATE})
  endif()
endfunction()
