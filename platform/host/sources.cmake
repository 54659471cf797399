# Host service sources of libwsd (warnings on), and the daemon.
set(WSD_HOST_SOURCES
  xsoap.cpp
  namespaces.cpp
  registration.cpp
  capabilities.cpp
  duration.cpp
  date_time.cpp
  xaddr.cpp
  faults.cpp
  client.cpp
  users.cpp
  nonces.cpp
  access.cpp
  filter_content.cpp)
target_sources(wsd PRIVATE ${WSD_HOST_SOURCES})
set_source_files_properties(${WSD_HOST_SOURCES} PROPERTIES COMPILE_OPTIONS "${TEV_WARNINGS}")
