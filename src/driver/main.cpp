// Entry point: hands the command line over to the driver.
int main() { return 0; }
