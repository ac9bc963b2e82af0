#pragma once
// The one place that says what each failure exits with; scripts rely on it.

namespace quillon::cli {

enum ExitCode : int {
    EXIT_OK = 0,             // for flash and verify: only after "Verificación correcta"
    EXIT_VERIFY_FAILED = 1,  // "Falla en verificación"
    EXIT_BAD_INPUT = 2,      // bad arguments, or a file that does not open, holds no record,
                             // or would be programmed otherwise than written
    EXIT_LINK_FAILED = 3,    // the link did not open
    EXIT_NO_REPLY = 4,       // "No se obtuvo respuesta del Tessel"
    EXIT_DEVICE_LOST = 5,    // the device went away during the command: "Tessel desconectado"
    EXIT_NOT_RECORDED = 6,   // flash --record: flashed, but the record was not stored (it waits
                             // in the spool); records: the records could not be read
    // station: a device's flash process crashed, ran past --timeout, was
    // stopped, or ended without a result; or a fixture was never started.
    EXIT_CHILD_FAILED = 7,
    // SIGINT, SIGTERM or SIGHUP (Ctrl+C, Ctrl+Break, the console closing)
    // stopped the command; the device may be erased and half programmed.
    EXIT_INTERRUPTED = 8,
};

}  // namespace quillon::cli
