// Lets allocations that cannot be satisfied return null under AddressSanitizer,
// as they do in production, so that the runtime's "out of memory" paths can be
// tested.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
