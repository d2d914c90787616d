/*
 * Process entry, handing everything to service_entry.
 */
#include "service/host/service_host.hpp"

int main(int argc, char** argv) { return tarnwick::service::service_entry(argc, argv); }
