// Drops an allocation on purpose, so that the shutdown test can prove the leak check of the sanitizer build
// runs on this machine: a check that silently did not run would pass every server.

int main() {
    static int* volatile kept;
    kept = new int[4];
    kept = nullptr;
    return kept == nullptr ? 0 : 1;
}
