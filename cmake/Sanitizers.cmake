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
if(QH_SANITIZE STREQUAL "address")
  # Undefined behaviour aborts like a memory fault does, so an in-process
  # report fails its test and not only the report scan.
  set(QH_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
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
  add_link_options(${QH_SANITIZE_FLAGS})
endif()
