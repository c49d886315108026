// Not built yet: every function here stops the process when called.
#include "util/sysinfo.h"
#include "util/unbuilt.h"

void sys_everything() { kestrin_unbuilt(__func__); }
char* sys_get_cpu() { kestrin_unbuilt(__func__); }
char* sys_get_computername() { kestrin_unbuilt(__func__); }
char* sys_get_network(int type) { kestrin_unbuilt(__func__); }
char* sys_get_username() { kestrin_unbuilt(__func__); }
char* sys_get_osver() { kestrin_unbuilt(__func__); }
char* sys_get_ips() { kestrin_unbuilt(__func__); }
char* sys_get_macs(char* ips) { kestrin_unbuilt(__func__); }
void sys_print_address_details(char* ips) { kestrin_unbuilt(__func__); }
void sys_get_system_info() { kestrin_unbuilt(__func__); }
void sys_get_hd_info() { kestrin_unbuilt(__func__); }
void sys_get_hd_usage() { kestrin_unbuilt(__func__); }
void print_last_error(const char* prelude) { kestrin_unbuilt(__func__); }
void get_usb_map() { kestrin_unbuilt(__func__); }
int get_num_devices() { kestrin_unbuilt(__func__); }
