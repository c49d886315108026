#pragma once
// System information report, written to the log once at start-up.
#include <string>

void sys_everything();
char* sys_get_cpu();
char* sys_get_computername();
char* sys_get_network(int type);
char* sys_get_username();
char* sys_get_osver();
char* sys_get_ips();
char* sys_get_macs(char* ips);
void sys_print_address_details(char* ips);
void sys_get_system_info();
void sys_get_hd_info();
void sys_get_hd_usage();
void print_last_error(const char* prelude);
void get_usb_map();
int get_num_devices();
