// Process entry: stays thin; start-up lives in the application shell.
int main() { return 0; }
