/* The start-up reference: a C program that only exits. Dynamically linked
   against libc alone, as the default toolchain builds it. */
int main(void) {
  return 0;
}
