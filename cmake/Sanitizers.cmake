# Sanitizer builds, each in a build folder of its own (scripts/test.sh):
#   QH_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer (leak
#                        checking on), every 64-bit target
#   QH_SANITIZE=thread   ThreadSanitizer, every 64-bit target
#   QH_SANITIZE=fuzz     libFuzzer coverage with ASan + UBSan (clang only);
#                        fuzz/ adds the fuzz targets
# 32-bit targets stay uninstrumented (qh_make_m32): they run under qemu-i386,
# which cannot host the sanitizers' shadow memory.
set(QH_SANITIZE "" CACHE STRING "sanitizer build: address, thread, fuzz or empty")
set(QH_SANITIZE_FLAGS "")
# Link flags of a sanitizer build beyond QH_SANITIZE_FLAGS.
set(QH_SANITIZE_LINK_FLAGS "")
if(QH_SANITIZE STREQUAL "address")
  # Undefined behaviour aborts like a memory fault does, so an in-process
  # report fails its test and not only the report scan.
  set(QH_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The shared runtime, as gcc links it: the shared libraries, linked with
    # --no-undefined, need it as much as the programs do. It lies in clang's
    # own folder, which the loader is told.
    list(APPEND QH_SANITIZE_FLAGS -shared-libsan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                    OUTPUT_VARIABLE qh_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(qh_asan_runtime_dir "${qh_asan_runtime}" DIRECTORY)
    set(QH_SANITIZE_LINK_FLAGS -Wl,-rpath,${qh_asan_runtime_dir})
  endif()
elseif(QH_SANITIZE STREQUAL "thread")
  set(QH_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(QH_SANITIZE STREQUAL "fuzz")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QH_SANITIZE=fuzz needs clang (CXX=clang++)")
  endif()
  set(QH_SANITIZE_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(QH_SANITIZE)
  message(FATAL_ERROR "QH_SANITIZE: unknown value '${QH_SANITIZE}'")
endif()
if(QH_SANITIZE_FLAGS)
  add_compile_options(${QH_SANITIZE_FLAGS})
  add_link_options(${QH_SANITIZE_FLAGS} ${QH_SANITIZE_LINK_FLAGS})
  # The sanitizers intercept dlopen, so the loader searches on behalf of
  # their runtime instead of the calling program, and a program's run path
  # (DT_RUNPATH) no longer applies to the libraries it loads by name (the
  # USB driver libraries). The older DT_RPATH of the program itself is
  # searched for every load, whoever asks: sanitizer builds use it.
  add_link_options(-Wl,--disable-new-dtags)
endif()

# Shared libraries that carry their own static copy of the C++ runtime (the
# client library, the wrapper, the counter library) are built against the
# shared one in a sanitizer build: the sanitizers replace the runtime's
# allocator and locks process-wide, and a private copy hides from them (its
# exception pool, for one, is reported lost each time such a library is
# unloaded). Called once every target exists.
function(qh_sanitizer_link_fixups)
  if(NOT QH_SANITIZE)
    return()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(opts ${t} LINK_OPTIONS)
      if(opts)
        list(REMOVE_ITEM opts -static-libstdc++ -static-libgcc)
        set_target_properties(${t} PROPERTIES LINK_OPTIONS "${opts}")
      endif()
    endforeach()
  endwhile()
endfunction()
