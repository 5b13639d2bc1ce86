/* Benchmark only: the least a program can do for the lasting part of a
   run, in the DOS folder it is started in. The backup is copied inside the
   kernel and committed with its folder entry before the field changes; the
   field is written in place and committed with its folder. Four fsyncs and
   one pwrite, as the run's four commits. Exit status 1 on any failure. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(void) {
  static const char field[6] = {'*', '.', '*', 0, 0, 0};
  int exe = open("QBASIC.EXE", O_RDWR);
  int bak = open("QBASIC.BAK", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  struct stat st;
  if (exe < 0 || bak < 0 || dir < 0 || fstat(exe, &st) != 0) return 1;
  for (off_t left = st.st_size; left > 0;) {
    ssize_t n = copy_file_range(exe, NULL, bak, NULL, (size_t)left, 0);
    if (n <= 0) return 1;
    left -= n;
  }
  if (fsync(bak) != 0 || fsync(dir) != 0) return 1;
  if (pwrite(exe, field, sizeof field, 187504) != (ssize_t)sizeof field) return 1;
  if (fsync(exe) != 0 || fsync(dir) != 0) return 1;
  return 0;
}
