# `cmake --install <build> --prefix P` lays the deliverables out as usual:
#   P/bin      programs (Quayhold, Integro, and later ones)
#   P/lib      64-bit libraries (client library, wrapper, and later ones)
#   P/lib32    32-bit libraries (P/lib/i386-linux-gnu beside a multiarch
#              P/lib/x86_64-linux-gnu)
#   P/include  the client and counter library headers and the records they use
# Every installed program and library finds our libraries through its run
# path ($ORIGIN/../lib), and Qt through the link path when Qt is not in a
# system folder, so nothing needs LD_LIBRARY_PATH.
include(GNUInstallDirs)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH TRUE)
if(CMAKE_INSTALL_LIBDIR MATCHES "x86_64-linux-gnu")
  string(REPLACE "x86_64-linux-gnu" "i386-linux-gnu" QH_INSTALL_LIBDIR32 "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QH_INSTALL_LIBDIR32 lib32)
endif()

# The deliverables by target name; a later one joins by its name here and is
# installed once its folder builds it.
set(QH_INSTALL_PROGRAMS Quayhold Integro Pellow)
set(QH_INSTALL_LIBRARIES Corvane64 Corvane Ambrel Tachyra Tachyra32 TachyraQtBox Kestrel Halyard)
set(QH_INSTALL_HEADERS contracts/Corvane.h contracts/VornTypes.h
    contracts/Tachyra.h contracts/FreqCntTypes.h contracts/FreqCntMails.h)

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
      install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  foreach(t ${QH_INSTALL_LIBRARIES})
    if(TARGET ${t})
      qh_library_destination(${t} dest)
      if(dest STREQUAL QH_INSTALL_LIBDIR32)
        # Its own folder holds the 32-bit libraries it may need.
        set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
      endif()
      install(TARGETS ${t} LIBRARY DESTINATION ${dest})
    endif()
  endforeach()
  foreach(h ${QH_INSTALL_HEADERS})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${h})
      install(FILES ${CMAKE_SOURCE_DIR}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    endif()
  endforeach()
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
