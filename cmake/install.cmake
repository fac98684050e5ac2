# Where the program finds its engine, plug-ins and codec modules: the machine store beside its
# bin/ folder (etc/transvue3/registry-machine.reg), written for the build tree here and for an
# installed prefix by `cmake --install`. Installed layout:
#   <prefix>/bin/Transvue3, <prefix>/bin/Transvue3Wizard, <prefix>/bin/VNTKRNL.so
#   <prefix>/lib/transvue3/libtv3win.so
#   <prefix>/lib/transvue3/plugins/*.so, <prefix>/lib/transvue3/codecs/*.so
#   <prefix>/lib/transvue3/hostexport/tvexstd.so, tvexwiz.so
#   <prefix>/share/transvue3/examples/*.TVP (demo.TVP and a project per target)
#   <prefix>/etc/transvue3/registry-machine.reg
if(NOT TARGET Transvue3 OR NOT TARGET VNTKRNL)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/machine_store.cmake)

# The engine module is built beside the program (engine/CMakeLists.txt).
tv3_write_machine_store(${CMAKE_BINARY_DIR}/etc/transvue3/registry-machine.reg
                        ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/VNTKRNL.so ${TV3_PLUGIN_DIR}
                        ${TV3_CODEC_DIR})

# The window library is shared by the program, the engine and the plug-ins: it goes to
# lib/transvue3, and each installed module finds it relative to its own folder.
get_property(tv3_plugins GLOBAL PROPERTY TV3_INSTALLED_PLUGINS)
get_property(tv3_codecs GLOBAL PROPERTY TV3_INSTALLED_CODECS)
set_target_properties(Transvue3 VNTKRNL PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/transvue3")
install(TARGETS Transvue3 RUNTIME DESTINATION bin)
install(TARGETS VNTKRNL LIBRARY DESTINATION bin)
install(TARGETS tv3win LIBRARY DESTINATION lib/transvue3)
# So is the FFmpeg libraries' log (platform/avlog).
install(TARGETS tv3avlog LIBRARY DESTINATION lib/transvue3)
if(tv3_plugins)
  set_target_properties(${tv3_plugins} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS ${tv3_plugins} LIBRARY DESTINATION lib/transvue3/plugins)
endif()
if(tv3_codecs)
  set_target_properties(${tv3_codecs} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS ${tv3_codecs} LIBRARY DESTINATION lib/transvue3/codecs)
endif()
# The host export modules and the wizard edition's launcher.
if(TARGET tvexstd AND TARGET tvexwiz AND TARGET Transvue3Wizard)
  set_target_properties(tvexstd tvexwiz PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS tvexstd tvexwiz LIBRARY DESTINATION lib/transvue3/hostexport)
  install(TARGETS Transvue3Wizard RUNTIME DESTINATION bin)
endif()
file(GLOB TV3_EXAMPLE_PROJECTS ${CMAKE_SOURCE_DIR}/examples/*.TVP)
install(FILES ${TV3_EXAMPLE_PROJECTS} DESTINATION share/transvue3/examples)

# The installed store names the installed modules, under the prefix given at install time.
install(CODE "
  include(\"${CMAKE_CURRENT_LIST_DIR}/machine_store.cmake\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/transvue3/registry-machine.reg\")
  tv3_write_machine_store(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/transvue3/registry-machine.reg\"
                          \"\${CMAKE_INSTALL_PREFIX}/bin/VNTKRNL.so\"
                          \"\${CMAKE_INSTALL_PREFIX}/lib/transvue3/plugins\"
                          \"\${CMAKE_INSTALL_PREFIX}/lib/transvue3/codecs\")
")
