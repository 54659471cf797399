# Host service sources of libwsd: warnings on, hidden but for WSD_API.
set(WSD_HOST_SOURCES
  xsoap.cpp
  namespaces.cpp
  registration.cpp
  capabilities.cpp
  duration.cpp
  date_time.cpp
  xaddr.cpp
  faults.cpp
  reply.cpp
  client.cpp
  client_failure.cpp
  status.cpp
  users.cpp
  nonces.cpp
  access.cpp
  subscription_caps.cpp
  filter_content.cpp
  log_text.cpp
  consumer_address.cpp
  subscription_id.cpp
  loop_thread.cpp
  pull_point_seek.cpp
  state_file.cpp)
target_sources(wsd PRIVATE ${WSD_HOST_SOURCES})
target_compile_options(wsd PRIVATE ${TEV_WARNINGS} -fvisibility=hidden -fvisibility-inlines-hidden)
