// Process entry of the Kestrova server.
int main() { return 0; }
