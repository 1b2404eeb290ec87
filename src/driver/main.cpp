// boreholesim: entry point. Runs the simulation described by "Initdat" in the
// current directory.
int main() { return 0; }
