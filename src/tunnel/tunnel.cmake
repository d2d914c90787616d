# Tunnel start and stop, the runtime it runs on, and the network clean-up of earlier runs.
add_library(tw_tunnel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network.cpp)
target_link_libraries(tw_tunnel PRIVATE tw_options PUBLIC tw_asio tw_service_log)
