// The baseline of the whole-process benchmarks: a C++ program that does
// nothing, linked the way kiv is.
int main() { return 0; }
