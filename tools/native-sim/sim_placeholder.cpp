// Placeholder until the simulated library lands.
extern "C" __attribute__((visibility("default"))) const char* kv77_abi_info() { return nullptr; }
