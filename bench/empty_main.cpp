// The least a C++ program can do: the start-up floor.
int main() {
    return 0;
}
