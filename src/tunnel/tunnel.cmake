# Tunnel start and stop, its packet loop, and the runtime they run on.
add_library(tw_tunnel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_reach.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_waits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datagram_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet_loop.cpp)
target_link_libraries(tw_tunnel PRIVATE tw_options tw_wireguard tw_wintun_file tw_process
                      PUBLIC tw_asio tw_service_log tw_network tw_killswitch tw_wintun_binding tw_wfp
                             tw_tunnel_config)
