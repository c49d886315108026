#pragma once
// Lenient JSON reader: a tree of nodes and lookups that copy a member with a default.
#include <memory>

enum json_node_type { json_string = 0, json_object = 1, json_array = 2, json_number = 3, json_boolean = 4 };

struct json_collection;

struct json_node {
    json_node_type type;
    union {
        char* string;                 // owned; null for a JSON null
        json_collection* collection;  // owned
        double number;
        int boolean;  // -1 true, 0 false
    } v;
};

struct json_collection {
    char* name;  // owned, may be null/empty
    json_node* value;
    json_collection* next;
};

extern int json_parse_error;
constexpr int json_max_depth = 256;  // deeper nesting fails like an unreadable value

json_node* json_create_node(json_node_type type);
void json_free_node(json_node* n);
void json_collection_free(json_collection* c);

json_node* json_parse(const char* src);
json_node* json_parse_stream(const char** srcp);

json_node* json_get_child(const char* name, const json_node* jnp);
const char* json_get_string(const char* name, const json_node* jnp);
int json_copy_string(char* destp, int size, const char* name, const json_node* jnp);
int json_copy_double_default(double* destp, const char* name, const json_node* jnp, double default_value);
int json_copy_double(double* destp, const char* name, const json_node* jnp);
int json_copy_int_default(int* destp, const char* name, const json_node* jnp, int default_value);
int json_copy_int(int* destp, const char* name, const json_node* jnp);
int json_copy_long_default(long* destp, const char* name, const json_node* jnp, long default_value);
int json_copy_long(long* destp, const char* name, const json_node* jnp);

struct json_node_deleter { void operator()(json_node* n) const { json_free_node(n); } };
using json_ptr = std::unique_ptr<json_node, json_node_deleter>;
