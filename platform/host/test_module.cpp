// A loadable module for the module-loading tests: one global counter and exported accessors,
// so that a test can tell whether two loads share their globals, and one resource.
namespace {
int g_counter = 0;
}

extern "C" __attribute__((visibility("default"))) int TestModuleIncrement() {
    return ++g_counter;
}
extern "C" __attribute__((visibility("default"))) int* TestModuleCounter() {
    return &g_counter;
}

// A resource, as a driver image carries its MOF text.
__attribute__((section(".rsrc.MOFDATA.TestResource"), used)) const char kTestResource[] =
    "class R {};";
