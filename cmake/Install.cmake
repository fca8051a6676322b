# Install layout of the box: the menu at the fixed path bootinit starts it
# from, bootinit and the store tool beside it, in the plug-in's folder
# (QUILLON_PLUGIN_DIR, defined once in the top CMakeLists.txt). Installing puts
# bootinit there only; making it the box's init is a step of its own.
#
#   DESTDIR=/tmp/root cmake --install build-mipsel --strip
set(QUILLON_CONTRIB_DIR ${QUILLON_PLUGIN_DIR}/contrib)

install(TARGETS bootinit RUNTIME DESTINATION ${QUILLON_CONTRIB_DIR})
if(TARGET quisel)
  install(TARGETS quisel RUNTIME DESTINATION ${QUILLON_CONTRIB_DIR})
endif()
if(TARGET qvault)
  install(TARGETS qvault RUNTIME DESTINATION ${QUILLON_CONTRIB_DIR})
endif()
