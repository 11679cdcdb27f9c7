# Windows: the manifest and version resource compiled into RovOvuConn.exe with windres.
# The shipped 32-bit build names processor x86; the 64-bit build (run under Wine by the
# tests) names amd64, since a manifest for the wrong processor keeps the program from
# starting.
enable_language(RC)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ROVOVU_MANIFEST_ARCH_ATTR " processorArchitecture=\"amd64\"")
else()
  set(ROVOVU_MANIFEST_ARCH_ATTR " processorArchitecture=\"x86\"")
endif()
set(ROVOVU_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/RovOvuConn.manifest)
set(_rovovu_res ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win/resources)
configure_file(${_rovovu_res}/RovOvuConn.manifest.in ${ROVOVU_MANIFEST_FILE} @ONLY)
configure_file(${_rovovu_res}/RovOvuConn.rc.in ${CMAKE_CURRENT_BINARY_DIR}/RovOvuConn.rc @ONLY)
target_sources(RovOvuConn PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/RovOvuConn.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/RovOvuConn.rc APPEND PROPERTY OBJECT_DEPENDS ${ROVOVU_MANIFEST_FILE})
