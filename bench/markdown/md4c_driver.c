/* md4c_driver: Markdown on stdin, md4c's HTML on stdout, for the comparison in compare.sh.
 * The one function used is declared here, as in md4c-html.h. */
#include <stdio.h>
#include <stdlib.h>

int md_html(const char* input, unsigned size, void (*process_output)(const char*, unsigned, void*),
            void* userdata, unsigned parser_flags, unsigned renderer_flags);

/* MD_FLAG_PERMISSIVEURLAUTOLINKS | MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_LATEXMATHSPANS
 */
#define FLAGS (0x0004u | 0x0100u | 0x0200u | 0x1000u)

static void out(const char* text, unsigned size, void* f) { fwrite(text, 1, size, (FILE*)f); }

int main(void) {
  size_t cap = 1 << 20, len = 0, n;
  char* buf = malloc(cap);
  while (buf && (n = fread(buf + len, 1, cap - len, stdin)) > 0) {
    len += n;
    if (len == cap) buf = realloc(buf, cap *= 2);
  }
  if (!buf) return 1;
  return md_html(buf, (unsigned)len, out, stdout, FLAGS, 0) == 0 ? 0 : 1;
}
