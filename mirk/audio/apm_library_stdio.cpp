// Local copies of the C library's `stdout` and `stderr` for the WebRTC audio-processing archive.
//
// That archive is built as position-independent executable code, which reads these two variables
// directly instead of through the global offset table; in a shared object (the extension module) such
// a read only links when the variable is defined inside the object itself. These hidden definitions are
// that: they point at the C library's own standard streams, set by load-time relocation, so they are
// valid before any constructor runs. The file includes no header on purpose (<stdio.h> declares the
// real variables). apm_effect.cpp refers to `jorv_apm_library_stdio` so that the linker always takes
// this object together with the effect.
// The names are the C library's own, reserved ones: they are what the archive's objects refer to.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
struct _IO_FILE;
extern struct _IO_FILE _IO_2_1_stdout_;
extern struct _IO_FILE _IO_2_1_stderr_;

__attribute__((visibility("hidden"))) struct _IO_FILE* stdout = &_IO_2_1_stdout_;
__attribute__((visibility("hidden"))) struct _IO_FILE* stderr = &_IO_2_1_stderr_;

__attribute__((visibility("hidden"))) int jorv_apm_library_stdio = 1;
}
// NOLINTEND(bugprone-reserved-identifier)
