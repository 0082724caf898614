# `cmake --install <build> --prefix P` lays the deliverables out as usual:
#   P/bin      programs (Quayhold, Integro, and later ones)
#   P/lib      64-bit libraries (client library, wrapper, and later ones)
#   P/lib32    32-bit libraries (P/lib/i386-linux-gnu beside a multiarch
#              P/lib/x86_64-linux-gnu)
#   P/include  the client and counter library headers and every header they
#              include
#   P/<lib>/pkgconfig/corvane.pc, tachyra.pc, corvane32.pc, tachyra32.pc
#              (the 32-bit libraries in P/lib32) and P/<lib>/cmake/Quayhold/
#              (find_package(Quayhold): Quayhold::Corvane, Quayhold::Tachyra,
#              of the consumer's word size)
# Every installed program and library finds our libraries through its run
# path ($ORIGIN/../<lib> for programs, $ORIGIN for libraries), and Qt through
# the link path when Qt is not in a system folder, so nothing needs
# LD_LIBRARY_PATH.
# Run paths are relative to the binary, in the build as in the install. A
# deliverable is built with its install run path, which also serves the
# build's layout (build/bin, build/lib): a run path rewritten at install
# time would carry CMake's padding in the build, empty entries that the
# loader reads as the current folder.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH TRUE)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(QH_PROGRAM_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
if(NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  list(APPEND QH_PROGRAM_RPATH "$ORIGIN/../lib")
endif()
if(CMAKE_INSTALL_LIBDIR MATCHES "x86_64-linux-gnu")
  string(REPLACE "x86_64-linux-gnu" "i386-linux-gnu" QH_INSTALL_LIBDIR32 "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QH_INSTALL_LIBDIR32 lib32)
endif()

# The deliverables by target name; a later one joins by its name here and is
# installed once its folder builds it.
set(QH_INSTALL_PROGRAMS Quayhold Integro Pellow counter_cli)
set(QH_INSTALL_LIBRARIES Corvane64 Corvane Ambrel Tachyra Tachyra32 TachyraQtBox Kestrel Halyard)
set(QH_INSTALL_HEADERS contracts/Corvane.h contracts/VornTypes.h wrapper/Ambrel.h
    contracts/Tachyra.h contracts/TachyraExport.h contracts/FreqCntTypes.h contracts/FreqCntMails.h
    contracts/FreqCntIntf.h contracts/FreqCntRequests.h)

# The folder a library installs to, by its word size.
function(qh_library_destination target out)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if("${opts}" MATCHES "-m32")
    set(${out} ${QH_INSTALL_LIBDIR32} PARENT_SCOPE)
  else()
    set(${out} ${CMAKE_INSTALL_LIBDIR} PARENT_SCOPE)
  endif()
endfunction()

function(qh_install_deliverables)
  foreach(t ${QH_INSTALL_PROGRAMS})
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES INSTALL_RPATH "${QH_PROGRAM_RPATH}" BUILD_WITH_INSTALL_RPATH ON)
      install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  foreach(t ${QH_INSTALL_LIBRARIES})
    if(TARGET ${t})
      qh_library_destination(${t} dest)
      # Its own folder holds the libraries of its word size it may need.
      set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
      install(TARGETS ${t} LIBRARY DESTINATION ${dest})
    endif()
  endforeach()
  foreach(h ${QH_INSTALL_HEADERS})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${h})
      install(FILES ${CMAKE_SOURCE_DIR}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    endif()
  endforeach()
  qh_install_link_files()
endfunction()

# How C and C++ programs link the installed libraries: a pkg-config file for
# each library a program links, written at install time with the prefix
# installed to, and a relocatable CMake package with imported targets.
function(qh_install_link_files)
  if(NOT TARGET Corvane64 OR NOT TARGET Tachyra)
    return()
  endif()
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(pcwork ${CMAKE_BINARY_DIR}/install-pc)
  set(pcs corvane tachyra)
  # The 32-bit libraries' files lie beside the others, so that one
  # PKG_CONFIG_PATH finds both word sizes; they name the 32-bit library folder.
  if(TARGET Corvane)
    list(APPEND pcs corvane32)
  endif()
  if(TARGET Corvane AND TARGET Tachyra32)
    list(APPEND pcs tachyra32)
  endif()
  foreach(pc ${pcs})
    install(CODE "set(QH_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
set(QH_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(QH_PC_LIBDIR32 \"${QH_INSTALL_LIBDIR32}\")
set(QH_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(PROJECT_VERSION \"${PROJECT_VERSION}\")
configure_file(\"${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in\" \"${pcwork}/${pc}.pc\" @ONLY)
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${pcdir}\" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${pcwork}/${pc}.pc\")")
  endforeach()
  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/Quayhold)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QuayholdConfig.cmake.in
    ${CMAKE_BINARY_DIR}/QuayholdConfig.cmake INSTALL_DESTINATION ${cmakedir}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR QH_INSTALL_LIBDIR32)
  # One package for both word sizes: the version file takes any consumer,
  # and the package gives it the libraries of its own word size.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuayholdConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  install(FILES ${CMAKE_BINARY_DIR}/QuayholdConfig.cmake ${CMAKE_BINARY_DIR}/QuayholdConfigVersion.cmake
          DESTINATION ${cmakedir})
endfunction()

# Where the install puts each deliverable this build makes, relative to the
# prefix (for the install test).
function(qh_installed_files out)
  set(files)
  foreach(t ${QH_INSTALL_PROGRAMS})
    if(TARGET ${t})
      list(APPEND files "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${t}>")
    endif()
  endforeach()
  foreach(t ${QH_INSTALL_LIBRARIES})
    if(TARGET ${t})
      qh_library_destination(${t} dest)
      list(APPEND files "${dest}/$<TARGET_FILE_NAME:${t}>")
    endif()
  endforeach()
  foreach(h ${QH_INSTALL_HEADERS})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${h})
      get_filename_component(name ${h} NAME)
      list(APPEND files "${CMAKE_INSTALL_INCLUDEDIR}/${name}")
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
