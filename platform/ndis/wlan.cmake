# The WLAN module: its miniport "BGW1", its power device, and NDIS's
# user-mode I/O and binding devices.
add_library(platform_wlan STATIC ndis/wlan_model.cpp ndis/wlan_devices.cpp ndis/wlan_miniport.cpp)
target_link_libraries(platform_wlan PUBLIC platform_models platform_core platform_devices platform_power platform_ndis)
