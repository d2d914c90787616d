# The kill switch: outbound traffic only through the tunnel, to the server, on loopback and DHCP.
add_library(tw_killswitch STATIC ${CMAKE_CURRENT_LIST_DIR}/killswitch.cpp)
target_link_libraries(tw_killswitch PRIVATE tw_options tw_service_log PUBLIC tw_wfp tw_tunnel_config)
