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
  filter_content.cpp
  log_text.cpp)
target_sources(wsd PRIVATE ${WSD_HOST_SOURCES})
set_source_files_properties(${WSD_HOST_SOURCES} PROPERTIES COMPILE_OPTIONS "${TEV_WARNINGS}")
# gSOAP's custom serializer of xsd:dateTime as struct timeval, which the
# SAML assertions of the WS-Security header use.
set(WSD_GSOAP_CUSTOM ${GSOAP_SHARE}/custom/struct_timeval.c)
set_source_files_properties(${WSD_GSOAP_CUSTOM} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-w")
target_sources(wsd PRIVATE ${WSD_GSOAP_CUSTOM})
