/*
 * Process entry point; the work and the exit status come from service_main.
 */
#include "service/run_service.hpp"

int main(int argc, char** argv) { return kv77::service_main(argc, argv); }
