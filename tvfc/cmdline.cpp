// The scan of the command line into the run state: operation, instance, host prefix and remote
// flag. Words are examined one by one; the last operation word wins. Touches only the run state.
#include "tvfc/tvfc.h"

// The "-tsize" and "-targets" words end the program in the driver-parameter editor; this build
// has none yet (the parameter-edit work replaces this), so they fail as an error of that editor.
static int TvDriverParameterCommand(const char* Word) {
    TvPrintMessage(TRUE, "%s: not built\n", Word);
    return TV_EXIT_ERROR;
}

// The number that follows "fc": its decimal digits, 0 when none follows. Saturates instead of
// wrapping, so a huge number stays an invalid instance.
static ULONG TvInstanceOfWord(const char* Word) {
    ULONG value = 0;
    for (const char* p = Word + 2; *p >= '0' && *p <= '9'; ++p) {
        value = value > 100000000 ? 1000000000 : value * 10 + (ULONG)(*p - '0');
    }
    return value;
}

int TvParseCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (strncmp(word, "fc", 2) == 0) {
            TvInstance = TvInstanceOfWord(word);
        } else if (word[0] == '\\' && word[1] == '\\') {
            // The prefix holds the host words, a backslash after each, and its terminator.
            size_t used = strlen(TvHostPrefix);
            if (used + strlen(word) + 2 > TV_HOST_PREFIX_BYTES) {
                TvPrintMessage(TRUE, "Syntax error, host name is too long\n");
                return TV_EXIT_ERROR;
            }
            strcat(TvHostPrefix, word);
            strcat(TvHostPrefix, "\\");
            TvRemote = 1;
        } else if (strcmp(word, "-list") == 0) {
            TvOperation = TV_OP_LIST;
        } else if (strcmp(word, "-listflash") == 0) {
            TvOperation = TV_OP_LIST_FLASH;
        } else if (strcmp(word, "-trace") == 0) {
            TvOperation = TV_OP_TRACE;
        } else if (strcmp(word, "-fctrace") == 0) {
            TvOperation = TV_OP_FCE_TRACE;
        } else if (strcmp(word, "-fwtrace") == 0) {
            TvOperation = TV_OP_FW_TRACE;
        } else if (strcmp(word, "-readflash") == 0) {
            TvOperation = TV_OP_READ_FLASH;
            if (i + 1 >= argc) {
                TvPrintMessage(TRUE, "Syntax error, region is required\n");
                return TV_EXIT_ERROR;
            }
            (void)strtoul(argv[++i], NULL, 16);  // the region: read, nothing uses it
        } else if (strcmp(word, "-writeflash") == 0) {
            TvOperation = TV_OP_WRITE_FLASH;
            if (i + 1 >= argc) {
                TvPrintMessage(TRUE, "Syntax error, region is required\n");
                return TV_EXIT_ERROR;
            }
            (void)strtoul(argv[++i], NULL, 16);
            if (i + 1 >= argc) {
                TvPrintMessage(TRUE, "Syntax error, input binary file is required\n");
                return TV_EXIT_ERROR;
            }
            ++i;  // the input file: stored, nothing uses it
        } else if (strcmp(word, "-tsize") == 0 || strcmp(word, "-targets") == 0) {
            return TvDriverParameterCommand(word);
        } else {
            TvOperation = TV_OP_NONE;
        }
    }
    if ((TvOperation == TV_OP_FORCE_FWDUMP || TvOperation == TV_OP_FORCE_MCTP) &&
        TvInstance == TV_NO_INSTANCE) {
        TvPrintMessage(TRUE, "Syntax error, HBA instance is required\n");
        return TV_EXIT_ERROR;
    }
    return -1;
}
