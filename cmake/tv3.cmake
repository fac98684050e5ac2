# Helpers shared by every folder: one call per library, test program, module or fuzz target.

# tv3_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with its public face in include/; PIC so it can go into plug-in modules.
function(tv3_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# tv3_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest program registered with CTest; tests find generated media in TV3_MEDIA_DIR.
function(tv3_test name)
  if(NOT TV3_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TV3_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tv3testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TV3_MEDIA_DIR=${TV3_MEDIA_DIR};TV3_BUILD_DIR=${CMAKE_BINARY_DIR};TV3_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# tv3_path_definitions(TARGET NAME=PATH ...)
# Macros naming files of the build tree, the checkout or the test media, for test, bench and
# fuzz programs. PATH is absolute and below CMAKE_BINARY_DIR, CMAKE_SOURCE_DIR or TV3_MEDIA_DIR,
# or a generator expression for a built file ($<TARGET_FILE:...>). The macro holds the path
# relative to its folder and calls tv3_build_path, tv3_source_path or tv3_media_path
# (tests/support/paths), which find the folder at run time; so the objects are the same in every
# clone and build tree, and the compiler cache of one serves the others.
function(tv3_path_definitions target)
  foreach(definition IN LISTS ARGN)
    if(NOT definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "tv3_path_definitions(${target}): '${definition}' is not NAME=PATH")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
    if(path MATCHES "^\\$<")
      # Built files are all below the build tree.
      set(root build)
      set(relative "$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>")
    else()
      # The innermost folder wins: the media and build folders are often inside the checkout.
      set(root "")
      set(root_length 0)
      set(media_dir "${TV3_MEDIA_DIR}")
      set(build_dir "${CMAKE_BINARY_DIR}")
      set(source_dir "${CMAKE_SOURCE_DIR}")
      foreach(kind IN ITEMS media build source)
        set(dir "${${kind}_dir}")
        if(NOT dir)
          continue()
        endif()
        cmake_path(IS_PREFIX dir "${path}" NORMALIZE inside)
        string(LENGTH "${dir}" length)
        if(inside AND length GREATER root_length)
          set(root ${kind})
          set(root_dir ${dir})
          set(root_length ${length})
        endif()
      endforeach()
      if(NOT root)
        message(FATAL_ERROR "tv3_path_definitions(${target}): ${name}=${path} is not below the "
                            "build, source or media folder")
      endif()
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${root_dir}" OUTPUT_VARIABLE relative)
    endif()
    target_compile_definitions(${target} PRIVATE "${name}=tv3_${root}_path(\"${relative}\")")
  endforeach()
  target_link_libraries(${target} PRIVATE tv3testpaths)
endfunction()

# tv3_module(NAME OUTPUT_DIR SOURCES ... [DEPS ...])
# A run-time loaded module (plug-in or codec library): a shared object without the lib prefix.
function(tv3_module name outdir)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${outdir})
  # Plug-ins and codec modules are installed with the program (cmake/install.cmake).
  if(outdir STREQUAL TV3_PLUGIN_DIR)
    set_property(GLOBAL APPEND PROPERTY TV3_INSTALLED_PLUGINS ${name})
  elseif(outdir STREQUAL TV3_CODEC_DIR)
    set_property(GLOBAL APPEND PROPERTY TV3_INSTALLED_CODECS ${name})
  endif()
endfunction()

# tv3_bench(NAME SOURCES ... [DEPS ...])
function(tv3_bench name)
  if(NOT TV3_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# tv3_fuzz(NAME SOURCES ... [DEPS ...]): a libFuzzer target, built only with TV3_FUZZ under clang.
function(tv3_fuzz name)
  if(NOT TV3_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY TV3_FUZZ_TARGETS ${name})
endfunction()

# tv3_compile_alone(FILE ...)
# Batched compiling (TV3_UNITY) puts several files of a target into one unit; a file that
# defines a file-local name (a fixture, a helper, a constant) that another file of its target
# defines too is compiled alone. Called once every target exists. FILEs are relative to the
# checkout.
function(tv3_compile_alone)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(srcs ${t} SOURCES)
      get_target_property(tdir ${t} SOURCE_DIR)
      foreach(src IN LISTS srcs)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${tdir})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
        if(rel IN_LIST ARGN)
          set_source_files_properties(${abs} TARGET_DIRECTORY ${t}
                                      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
