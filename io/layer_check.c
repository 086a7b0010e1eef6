/* The entry point of the programs that check the layers at link time
   (top CMakeLists.txt): each links one library whole, with only the
   libraries below it, and is never run. */
int main(void) { return 0; }
