// The WMI transport: the connection (TvInitCOM/TvReleaseCOM), the table of adapter instance
// names, the adapter attributes, property readers and writer, the internal methods of tvport's
// internal-methods class, the names of WMI status codes and the chip class of a device id.
// COM is never held across operations: each caller connects and releases.
#include "tvfc/tvfc.h"

// Wraps the WMI calls behind adapter queries and driver method calls. Callers connect with
// TvInitCOM, which fills TvServices, work through the enumeration and property helpers, and then
// disconnect with TvReleaseCOM; TvFillInstanceNames does the whole round itself and leaves its
// result in TvInstanceTable. The public method wrappers each describe their call in a TvMethodCall
// and hand it to TvCallInternalMethod, which selects the instance, executes the method and copies
// out its data. The connection and the table are plain globals with no locking here.
char TvInstanceTable[TV_MAX_INSTANCES][TV_INSTANCE_CHARS];
IWbemServices* TvServices;
// Holds TV_COM_CONNECTED only between a fully successful TvInitCOM and the next TvReleaseCOM;
// TvCallInternalMethod tests it before touching TvServices.
ULONG TvComFlags;
static IWbemLocator* TvLocator;

#define TV_COM_CONNECTED 0x1
// Counts the terminator, so a property or method name passed through TvWiden may have at most 63
// characters before it is cut.
#define TV_NAME_CHARS 64
#define TV_ADAPTER_CLASS "MSFC_FCAdapterHBAAttributes"
#define TV_METHODS_CLASS "TavrinFC_InternalMethods"
#define TV_METHODS_CLASS_OLD "Tv_InternalMethods"

// The caller owns the result and frees it with SysFreeString. NULL comes back when either
// allocation fails.
BSTR TvAnsiToBstr(const char* Text) {
    size_t n = strlen(Text);
    OLECHAR* wide = (OLECHAR*)malloc((n + 1) * sizeof(OLECHAR));
    if (wide == NULL)
        return NULL;
    // Running to i <= n copies the terminator too. The cast through unsigned char keeps high bytes
    // from sign-extending: 0xE9 becomes 0x00E9, not 0xFFE9.
    for (size_t i = 0; i <= n; ++i)
        wide[i] = (OLECHAR)(unsigned char)Text[i];
    BSTR b = SysAllocString(wide);
    free(wide);
    return b;
}

// Truncates to Size - 1 characters and terminates the result: "ABCDE" with Size 4 gives "ABC". A
// NULL input gives an empty string, Size 0 writes nothing, and each code unit from 0x80 up becomes
// '?'.
void TvWideToAnsi(const OLECHAR* In, char* Out, size_t Size) {
    size_t i = 0;
    for (; In != NULL && In[i] != 0 && i + 1 < Size; ++i)
        Out[i] = In[i] < 0x80 ? (char)In[i] : '?';
    if (Size != 0)
        Out[i] = 0;
}

// Size must be at least 1, because the terminator is written unconditionally. Longer input is
// silently cut.
static void TvWiden(const char* In, OLECHAR* Out, size_t Size) {
    size_t i = 0;
    for (; In[i] != 0 && i + 1 < Size; ++i)
        Out[i] = (OLECHAR)(unsigned char)In[i];
    Out[i] = 0;
}

// Returns 0 when connected and 1 on failure. The globals are reset without being released, so an
// earlier connection must have gone through TvReleaseCOM first.
ULONG TvInitCOM(void) {
    TvComFlags = 0;
    TvLocator = NULL;
    TvServices = NULL;
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    HRESULT hr = CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL);
    // A second connection in one run finds security already set; that is no failure.
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
        printf("TvInitCOM: CoInitializeSecurity failed hr=0x%x\n", (unsigned)hr);
        return 1;
    }
    hr = CoCreateInstance(CLSID_WbemLocator, NULL,
                          CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                          IID_IWbemLocator, (LPVOID*)&TvLocator);
    // The locator and services pointers are still NULL here, so the release skips both and only
    // undoes the COM initialization.
    if (FAILED(hr)) {
        printf("TvInitCOM: CoCreateInstance failed hr=0x%x\n", (unsigned)hr);
        TvReleaseCOM();
        return 1;
    }
    hr = TvLocator->ConnectServer(TvNamespace, NULL, NULL, NULL, 0, NULL, NULL, &TvServices);
    if (FAILED(hr)) {
        printf("TvInitCOM: ConnectServer failed hr=0x%x\n", (unsigned)hr);
        TvReleaseCOM();
        return 1;
    }
    // Calls on the services proxy carry their own security settings. This makes WMI see them as
    // the calling user through impersonation; without it, calls through the proxy can be refused.
    hr = CoSetProxyBlanket(TvServices, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, NULL,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE);
    if (FAILED(hr)) {
        printf("TvInitCOM: CoSetProxyBlanket failed hr=0x%x\n", (unsigned)hr);
        TvReleaseCOM();
        return 1;
    }
    // Set last, so the flag is never on for a connection that stopped at an earlier step.
    TvComFlags |= TV_COM_CONNECTED;
    return 0;
}

// Copes with a half-built connection because each pointer is tested first. Call it once per
// connection: CoUninitialize runs on every call, even when both pointers are already NULL.
void TvReleaseCOM(void) {
    if (TvLocator != NULL)
        TvLocator->Release();
    if (TvServices != NULL)
        TvServices->Release();
    // Must follow the two Release calls, since interface pointers may not be used once COM has
    // been shut down on the thread.
    CoUninitialize();
    TvComFlags &= ~TV_COM_CONNECTED;
    TvLocator = NULL;
    TvServices = NULL;
}

// An enumeration of a class (shallow) on the connected namespace.
static HRESULT TvEnumerate(const char* ClassName, IEnumWbemClassObject** Out) {
    *Out = NULL;
    BSTR name = TvAnsiToBstr(ClassName);
    HRESULT hr = TvServices->CreateInstanceEnum(name, WBEM_FLAG_SHALLOW, NULL, Out);
    SysFreeString(name);
    return hr;
}

// Waits without a time limit for one object, which the caller must release. The end of the
// enumeration and an error both come back as NULL, so callers cannot tell them apart.
static IWbemClassObject* TvNextInstance(IEnumWbemClassObject* Enumeration) {
    IWbemClassObject* object = NULL;
    ULONG returned = 0;
    Enumeration->Next((LONG)WBEM_INFINITE, 1, &object, &returned);
    return returned == 0 ? NULL : object;
}

// Opens and closes its own connection, so it must not be called while another is open: TvInitCOM
// would overwrite the live pointers. The table is cleared first, so any failure leaves it empty
// rather than stale.
ULONG TvFillInstanceNames(void) {
    memset(TvInstanceTable, 0, sizeof TvInstanceTable);
    if (TvInitCOM() != 0) {
        printf("TvFillInstanceNames: TvInitCOM failed\n");
        return TV_FILL_NO_CONNECTION;
    }
    IEnumWbemClassObject* instances = NULL;
    HRESULT hr = TvEnumerate(TV_ADAPTER_CLASS, &instances);
    if (FAILED(hr)) {
        TvPrintMessage(FALSE, "TvFillInstanceNames: CreateInstanceEnum failed hres=0x%x\n",
                       (unsigned)hr);
        TvReleaseCOM();
        // An unknown class is reported separately from other failures, so the caller can tell that
        // the adapter class is not registered in the namespace.
        if ((ULONG)hr == (ULONG)WBEM_E_INVALID_CLASS) {
            TvPrintMessage(FALSE, "Invalid class error returned\n");
            return TV_FILL_INVALID_CLASS;
        }
        return TV_FILL_FAILED;
    }
    // The slot advances only when a name was read, so an object without a string InstanceName
    // leaves no gap. With three objects of which the second has no name, slots 0 and 1 are filled.
    // Objects beyond TV_MAX_INSTANCES are not read.
    for (ULONG slot = 0; slot < TV_MAX_INSTANCES;) {
        IWbemClassObject* object = TvNextInstance(instances);
        if (object == NULL)
            break;
        if (TvWmiGetStringProperty(object, "InstanceName", TvInstanceTable[slot],
                                   TV_INSTANCE_CHARS))
            ++slot;
        object->Release();
    }
    instances->Release();
    TvReleaseCOM();
    return TV_FILL_OK;
}

// Name must have room for TV_INSTANCE_CHARS bytes, the width of a table row. It is set to an empty
// string, with FALSE returned, for a number out of range or an unused slot.
BOOL TvInstanceNameOfNumber(char* Name, ULONG Number) {
    Name[0] = 0;
    if (Number >= TV_MAX_INSTANCES)
        return FALSE;
    strcpy(Name, TvInstanceTable[Number]);
    return Name[0] != 0;
}

// TV_MAX_INSTANCES means not found, so check for it before using the result as an index. The
// comparison is case-sensitive, unlike TvSameInstance.
ULONG TvInstanceNumberOfName(const char* Name) {
    // An empty name has to be refused here, as it would otherwise match the first unused slot.
    if (Name == NULL || Name[0] == 0)
        return TV_MAX_INSTANCES;
    for (ULONG i = 0; i < TV_MAX_INSTANCES; ++i) {
        if (strcmp(TvInstanceTable[i], Name) == 0)
            return i;
    }
    return TV_MAX_INSTANCES;
}

// An instance is the one named: the whole InstanceName, compared case-insensitively, so that
// "..._1" never selects "..._10".
static BOOL TvSameInstance(const char* InstanceName, const char* Name) {
    // Both emptiness tests matter: two empty strings would compare equal and select an instance
    // that has no name.
    return Name[0] != 0 && InstanceName[0] != 0 && _stricmp(InstanceName, Name) == 0;
}

// Reads a property into v (cleared by the caller); false when the object has no such property.
static BOOL TvGetProperty(IWbemClassObject* Object, const char* Name, VARIANT* v) {
    OLECHAR wide[TV_NAME_CHARS];
    TvWiden(Name, wide, TV_NAME_CHARS);
    // Makes the variant empty before Get, so it never holds garbage, and callers need to clear it
    // only after a successful read.
    VariantInit(v);
    return SUCCEEDED(Object->Get(wide, 0, v, NULL, NULL));
}

// FALSE means the property is missing or is not a string, for instance null. The buffer is emptied
// up front, so with a nonzero Size it is printable whatever the result.
BOOL TvWmiGetStringProperty(IWbemClassObject* Object, const char* Name, char* Buffer, size_t Size) {
    VARIANT v;
    if (Size != 0)
        Buffer[0] = 0;
    if (!TvGetProperty(Object, Name, &v))
        return FALSE;
    BOOL ok = v.vt == VT_BSTR;
    if (ok)
        TvWideToAnsi(v.bstrVal, Buffer, Size);
    VariantClear(&v);
    return ok;
}

// Leaves Out untouched on failure, so callers preset it with the value they want for a missing
// property.
BOOL TvWmiGetUlongProperty(IWbemClassObject* Object, const char* Name, ULONG* Out) {
    VARIANT v;
    if (!TvGetProperty(Object, Name, &v))
        return FALSE;
    // WMI hands a uint32 over as VT_I4. Reading it through ulVal keeps the bits, so values from
    // 0x80000000 up are not turned negative.
    BOOL ok = v.vt == VT_I4 || v.vt == VT_UI4;
    if (ok)
        *Out = v.ulVal;
    VariantClear(&v);
    return ok;
}

// Copies min(element count, Size) bytes of a uint8 array; Count gets the element count.
static BOOL TvGetByteArray(IWbemClassObject* Object, const char* Name, PUCHAR Buffer, ULONG Size,
                           ULONG* Count) {
    VARIANT v;
    *Count = 0;
    if (!TvGetProperty(Object, Name, &v))
        return FALSE;
    BOOL ok = v.vt == (VT_ARRAY | VT_UI1) && v.parray != NULL;
    if (ok) {
        // These defaults describe an empty array, so if a bound cannot be read the element count
        // is 0. Bounds 0 and 7 give 8 elements.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(v.parray, 1, &low);
        SafeArrayGetUBound(v.parray, 1, &high);
        ULONG elements = high >= low ? (ULONG)(high - low + 1) : 0;
        PUCHAR data = NULL;
        ok = SUCCEEDED(SafeArrayAccessData(v.parray, (void**)&data));
        if (ok) {
            // Clamps to the caller's buffer: an array of 300 bytes read with Size 256 copies 256
            // and reports 256, while an array of 8 copies 8 and leaves the rest of the buffer as
            // it was.
            ULONG n = elements < Size ? elements : Size;
            memcpy(Buffer, data, n);
            *Count = n;
            // The lock must be dropped before VariantClear, which cannot destroy an array that is
            // still locked.
            SafeArrayUnaccessData(v.parray);
        }
    }
    VariantClear(&v);
    return ok;
}

// A shorter array still counts as success and the number of bytes copied is not reported, so
// callers zero the buffer beforehand.
BOOL TvWmiGetByteArrayProperty(IWbemClassObject* Object, const char* Name, PUCHAR Buffer,
                               ULONG Size) {
    ULONG count = 0;
    return TvGetByteArray(Object, Name, Buffer, Size, &count);
}

static HRESULT TvPutUlong(IWbemClassObject* Object, const char* Name, ULONG Value) {
    OLECHAR wide[TV_NAME_CHARS];
    TvWiden(Name, wide, TV_NAME_CHARS);
    VARIANT v;
    VariantInit(&v);
    // The automation type WMI expects for a uint32 property is VT_I4. The variant owns no memory,
    // so it needs no VariantClear after Put.
    v.vt = VT_I4;
    v.ulVal = Value;
    return Object->Put(wide, 0, &v, 0);
}

BOOL TvWmiPutUlongProperty(IWbemClassObject* Object, const char* Name, ULONG Value) {
    return SUCCEEDED(TvPutUlong(Object, Name, Value));
}

// Needs an open connection. TRUE means an instance with this name and an HBAStatus of 0 was found;
// single attributes it lacks stay zero or empty because Out is cleared first.
BOOL TvReadAdapterAttributes(IWbemServices* Services, const char* Name, TvAdapterAttributes* Out) {
    memset(Out, 0, sizeof *Out);
    if (Services == NULL || Name == NULL || Name[0] == 0)
        return FALSE;
    IEnumWbemClassObject* instances = NULL;
    if (FAILED(TvEnumerate(TV_ADAPTER_CLASS, &instances)))
        return FALSE;
    BOOL found = FALSE;
    for (IWbemClassObject* o = TvNextInstance(instances); o != NULL && !found;
         o = TvNextInstance(instances)) {
        char instance[TV_INSTANCE_CHARS];
        // Preset to a failing value, so an instance that has no HBAStatus is not mistaken for a
        // healthy one.
        ULONG status = 1;
        if (TvWmiGetStringProperty(o, "InstanceName", instance, sizeof instance) &&
            TvSameInstance(instance, Name) && TvWmiGetUlongProperty(o, "HBAStatus", &status) &&
            status == 0) {
            found = TRUE;
            TvWmiGetByteArrayProperty(o, "NodeWWN", Out->NodeWWN, sizeof Out->NodeWWN);
            TvWmiGetUlongProperty(o, "VendorSpecificID", &Out->VendorSpecificID);
            TvWmiGetUlongProperty(o, "NumberOfPorts", &Out->NumberOfPorts);
            // Pairs each property with its destination and that field's own size, so one loop
            // reads them all and truncates each to fit. A new text attribute needs only a row here
            // and a field in TvAdapterAttributes.
            struct {
                const char* name;
                char* out;
                size_t size;
            } texts[] = {
                {"Manufacturer", Out->Manufacturer, sizeof Out->Manufacturer},
                {"SerialNumber", Out->SerialNumber, sizeof Out->SerialNumber},
                {"Model", Out->Model, sizeof Out->Model},
                {"ModelDescription", Out->ModelDescription, sizeof Out->ModelDescription},
                {"NodeSymbolicName", Out->NodeSymbolicName, sizeof Out->NodeSymbolicName},
                {"HardwareVersion", Out->HardwareVersion, sizeof Out->HardwareVersion},
                {"DriverVersion", Out->DriverVersion, sizeof Out->DriverVersion},
                {"OptionROMVersion", Out->OptionROMVersion, sizeof Out->OptionROMVersion},
                {"FirmwareVersion", Out->FirmwareVersion, sizeof Out->FirmwareVersion},
                {"DriverName", Out->DriverName, sizeof Out->DriverName},
                {"MfgDomain", Out->MfgDomain, sizeof Out->MfgDomain},
                {"InstanceName", Out->InstanceName, sizeof Out->InstanceName},
            };
            for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i)
                TvWmiGetStringProperty(o, texts[i].name, texts[i].out, texts[i].size);
        }
        o->Release();
    }
    instances->Release();
    return found;
}

// Needs an open connection. Counts each instance returned, even one without a name, so the total
// can exceed the filled slots of TvInstanceTable. A failed enumeration also returns 0, after a
// message.
int TvWmiGetNumAdapters(void) {
    IEnumWbemClassObject* instances = NULL;
    HRESULT hr = TvEnumerate(TV_ADAPTER_CLASS, &instances);
    if (FAILED(hr)) {
        TvPrintMessage(TRUE, "TvWmiGetNumAdapters: CreateInstanceEnum failed hres=0x%x\n",
                       (unsigned)hr);
        return 0;
    }
    int count = 0;
    for (IWbemClassObject* o = TvNextInstance(instances); o != NULL;
         o = TvNextInstance(instances)) {
        if (TvListFlag) {
            // Zeroed because the byte reader leaves the buffer alone when the property is missing.
            // The string reader empties its own buffers, so those need no initial value.
            UCHAR w[8] = {0};
            char serial[64], model[256], instance[TV_INSTANCE_CHARS];
            TvWmiGetByteArrayProperty(o, "NodeWWN", w, sizeof w);
            TvWmiGetStringProperty(o, "SerialNumber", serial, sizeof serial);
            TvWmiGetStringProperty(o, "Model", model, sizeof model);
            TvWmiGetStringProperty(o, "InstanceName", instance, sizeof instance);
            TvPrintMessage(TRUE, "---------------------------------------------\n");
            // Printed before the increment, so instances are numbered from 0 while the closing
            // total is the full count.
            TvPrintMessage(TRUE, "<<<.... HbaInstance = %d ....>>>\n", count);
            TvPrintMessage(TRUE, "\n");
            TvPrintMessage(TRUE, "NodeWWN              : %02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X\n",
                           w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
            TvPrintMessage(TRUE, "SerialNumber         : %s\n", serial);
            TvPrintMessage(TRUE, "Model                : %s\n", model);
            TvPrintMessage(TRUE, "InstanceName         : %s\n", instance);
        }
        ++count;
        o->Release();
    }
    instances->Release();
    if (TvListFlag) {
        TvPrintMessage(TRUE, "---------------------------------------------\n");
        TvPrintMessage(TRUE, "Total NumAdapters = %d\n", count);
    }
    return count;
}

// ---- internal methods -------------------------------------------------------------------------

// One internal-method call: which instance, which method, where its messages go.
struct TvMethodCall {
    const char* Operation;  // the tvfc routine, the prefix of its messages
    // Passed through TvWiden, so it is limited to TV_NAME_CHARS - 1 characters.
    const char* Method;
    const char* Name;  // the instance's name, or NULL to select by Index
    ULONG Index;       // position in the enumeration when Name is NULL
    BOOL HasInput;     // CommandCode put into a spawned input instance
    ULONG CommandCode;
    BOOL WantsData;    // DataSize and DataBuffer read on success
    int FlagsRoute;    // the gFlags and not-present messages
    BOOL QuietAbsent;  // no not-present message
    int ExecRoute;     // the ExecMethod message (0: none)
    // Must take exactly an unsigned hr and then a string with its name, in that order. It may be
    // NULL only when ExecRoute is 0.
    const char* ExecFormat;
    // Where a nonzero Status returned by the method itself is reported.
    int StatusRoute;
};

// Runs one method from enumeration to cleanup. It returns 0 on success, the method's own Status if
// that is nonzero, and 1 for other failures, so a result of 1 may mean either. On success with
// WantsData set, Data must be non-NULL and receives a malloc buffer that the caller frees.
static ULONG TvCallInternalMethod(const TvMethodCall* c, PUCHAR* Data, ULONG* DataSize) {
    // Outputs are cleared before the first exit, so after any failure the caller sees NULL and 0
    // and may call free without checking.
    if (Data != NULL)
        *Data = NULL;
    if (DataSize != NULL)
        *DataSize = 0;
    if (!(TvComFlags & TV_COM_CONNECTED)) {
        TvSay(c->FlagsRoute, "%s: gFlags=0x%08x COM not initialized\n", c->Operation,
              (unsigned)TvComFlags);
        return 1;
    }
    IEnumWbemClassObject* instances = NULL;
    const char* className = TV_METHODS_CLASS;
    HRESULT hr = TvEnumerate(className, &instances);
    // Only an unknown class triggers the second attempt; other errors fall through to the report
    // below.
    if ((ULONG)hr == (ULONG)WBEM_E_INVALID_CLASS) {
        TvSay(TV_TO_LOG, "%s: failed, hres=%x, retry with old internal method name\n", c->Operation,
              (unsigned)hr);
        // The variable is changed as well as the enumeration, because GetObject below must fetch
        // the definition of the same class the instance came from.
        className = TV_METHODS_CLASS_OLD;
        hr = TvEnumerate(className, &instances);
    }
    if (FAILED(hr)) {
        if (!c->QuietAbsent)
            TvSay(c->FlagsRoute, "%s: driver not supported or not present, hres=0x%08x\n",
                  c->Operation, (unsigned)hr);
        return 1;
    }
    IWbemClassObject* selected = NULL;
    ULONG position = 0;
    // Walks the whole enumeration even after a match. The position advances for every object,
    // matching or not, so Index 2 selects the third instance returned.
    for (IWbemClassObject* o = TvNextInstance(instances); o != NULL;
         o = TvNextInstance(instances), ++position) {
        char instance[TV_INSTANCE_CHARS];
        BOOL match = c->Name == NULL
                         ? position == c->Index
                         : TvWmiGetStringProperty(o, "InstanceName", instance, sizeof instance) &&
                               TvSameInstance(instance, c->Name);
        // The first match wins and keeps its reference; continue skips the Release below, and
        // cleanup gives the reference back at the end. Later matches are released like the rest.
        if (match && selected == NULL) {
            selected = o;
            continue;
        }
        o->Release();
    }
    instances->Release();
    // Starts as failure, so each break below returns 1 unless it has set something else.
    ULONG status = 1;
    if (selected == NULL)
        return status;

    // A relative path holds the class name, the key name and the quoted instance name. Backslashes
    // in the key are escaped, which can double its length, hence twice TV_INSTANCE_CHARS plus room
    // for the other parts.
    char path[2 * TV_INSTANCE_CHARS + 64];
    IWbemClassObject* classObject = NULL;
    IWbemClassObject* inSignature = NULL;
    IWbemClassObject* input = NULL;
    IWbemClassObject* output = NULL;
    BSTR pathText = NULL, classText = NULL, methodText = NULL;
    // Runs once; break serves as the jump to the shared cleanup. All pointers are set to NULL
    // before it, so cleanup can tell what was acquired. A new resource should follow the same
    // pattern.
    do {
        if (!TvWmiGetStringProperty(selected, "__Relpath", path, sizeof path)) {
            printf("Unable to get the  __Relpath\n");
            break;
        }
        classText = TvAnsiToBstr(className);
        if (FAILED(TvServices->GetObject(classText, 0, NULL, &classObject, NULL)))
            break;
        OLECHAR method[TV_NAME_CHARS];
        TvWiden(c->Method, method, TV_NAME_CHARS);
        if (c->HasInput) {
            // The input signature belongs to the class definition, not the instance, and is NULL
            // for a method that takes no input. A fresh instance spawned from it carries the
            // arguments.
            if (FAILED(classObject->GetMethod(method, 0, &inSignature, NULL)) ||
                inSignature == NULL || FAILED(inSignature->SpawnInstance(0, &input)))
                break;
            HRESULT put = TvPutUlong(input, "CommandCode", c->CommandCode);
            if (FAILED(put)) {
                printf("\n ErrorString: %s, Unable to Put %s\n", TvWbemErrorName((ULONG)put),
                       "CommandCode");
                break;
            }
        }
        pathText = TvAnsiToBstr(path);
        methodText = TvAnsiToBstr(c->Method);
        // The path selects the instance whose method runs. The input stays NULL for calls without
        // HasInput.
        hr = TvServices->ExecMethod(pathText, methodText, 0, NULL, input, &output, NULL);
        // The call can succeed without giving an output object, and then there is no Status to
        // read, so that counts as failure too.
        if (FAILED(hr) || output == NULL) {
            if (c->ExecRoute != 0)
                TvSay(c->ExecRoute, c->ExecFormat, (unsigned)hr, TvWbemErrorName((ULONG)hr));
            break;
        }
        ULONG methodStatus = 1;
        if (!TvWmiGetUlongProperty(output, "Status", &methodStatus))
            break;
        // A successful ExecMethod only means the method ran; Status carries its own verdict. A
        // Status of 5, for example, is reported and returned as 5, and no data is read.
        if (methodStatus != 0) {
            TvSay(c->StatusRoute, "%s: failed with status=0x%x\n", c->Operation,
                  (unsigned)methodStatus);
            status = methodStatus;
            break;
        }
        if (!c->WantsData) {
            status = 0;
            break;
        }
        ULONG size = 0;
        if (!TvWmiGetUlongProperty(output, "DataSize", &size))
            break;
        // Asking for at least one byte matters because malloc(0) may return NULL, which would make
        // an empty result look like a lack of memory.
        PUCHAR buffer = (PUCHAR)malloc(size != 0 ? size : 1);
        ULONG count = 0;
        // The copy is limited to DataSize. With a DataSize of 4096 and an array of 4000 bytes,
        // count becomes 4000, and that is the size handed on. On failure the buffer is freed here
        // and the caller's pointer stays NULL.
        if (buffer == NULL || !TvGetByteArray(output, "DataBuffer", buffer, size, &count)) {
            free(buffer);
            break;
        }
        // The data handed on is what the array holds, never more than DataSize promised.
        *Data = buffer;
        if (DataSize != NULL)
            *DataSize = count;
        status = 0;
    } while (0);

    if (output != NULL)
        output->Release();
    if (input != NULL)
        input->Release();
    if (inSignature != NULL)
        inSignature->Release();
    if (classObject != NULL)
        classObject->Release();
    // SysFreeString ignores NULL, so these need no test even when the loop ended before the
    // strings were made.
    SysFreeString(pathText);
    SysFreeString(classText);
    SysFreeString(methodText);
    selected->Release();
    return status;
}

// Returns only a status, with no data to collect. ExecRoute is 0, so a failed ExecMethod prints
// nothing and shows only as the return value 1.
ULONG TvWmiForceFwDump(const char* Name) {
    TvMethodCall c = {"TvWmiForceFwDump", "TvForceFwDump", Name, 0,    FALSE,     0, FALSE,
                      TV_TO_BOTH,         FALSE,           0,    NULL, TV_TO_BOTH};
    return TvCallInternalMethod(&c, NULL, NULL);
}

// The caller frees the buffer. Its size is not passed back, because NULL is given for DataSize.
ULONG TvWmiGetFwDump(const char* Name, PUCHAR* Out) {
    TvMethodCall c = {"TvWmiGetFwDump",
                      "TvGetFDData",
                      Name,
                      0,
                      FALSE,
                      0,
                      TRUE,
                      TV_TO_LOG,
                      FALSE,
                      TV_TO_LOG,
                      "\nTvWmiGetFwDump: ExecMethod returned, hr 0x%x %s\n",
                      TV_TO_LOG};
    return TvCallInternalMethod(&c, Out, NULL);
}

// The one wrapper that sends input: CommandCode goes into the spawned parameter object and tells
// the method what to do. The caller frees Out, and Size is the number of bytes copied.
ULONG TvWmiGetFwExtTrace(const char* Name, ULONG CommandCode, PUCHAR* Out, ULONG* Size) {
    TvMethodCall c = {"TvWmiGetFwExtTrace",
                      "TvGetExtFwTrace",
                      Name,
                      0,
                      TRUE,
                      CommandCode,
                      TRUE,
                      TV_TO_BOTH,
                      FALSE,
                      TV_TO_LOG,
                      "\nTvWmiGetFwExtTrace: ExecMethod returned, hr 0x%x %s\n",
                      TV_TO_BOTH};
    return TvCallInternalMethod(&c, Out, Size);
}

// Selects by position in the internal-methods enumeration, not by a slot of TvInstanceTable. A
// failed enumeration returns 1 without the not-present message. The caller frees Out.
ULONG TvWmiGetTraceBuffer(ULONG Index, PUCHAR* Out, ULONG* Size) {
    TvMethodCall c = {"TvWmiGetTraceBuffer",
                      "TvGetTraceBuffer",
                      NULL,
                      Index,
                      FALSE,
                      0,
                      TRUE,
                      TV_TO_CONSOLE,
                      TRUE,
                      TV_TO_CONSOLE,
                      "\n TvWmiGetTraceBuffer: ExecMethod returned, hr 0x%x %s\n",
                      TV_TO_CONSOLE};
    return TvCallInternalMethod(&c, Out, Size);
}

// Selects by name, but like TvWmiGetTraceBuffer it stays silent when the class cannot be
// enumerated and sends its other routed messages to the console. The caller frees Out.
ULONG TvWmiGetTraceBufferInitParams(const char* Name, PUCHAR* Out, ULONG* Size) {
    TvMethodCall c = {"TvWmiGetTraceBufferInitParams",
                      "TvGetTraceBufferInitParams",
                      Name,
                      0,
                      FALSE,
                      0,
                      TRUE,
                      TV_TO_CONSOLE,
                      TRUE,
                      TV_TO_CONSOLE,
                      "\nTvWmiGetTraceBufferInitParams: ExecMethod returned, hr 0x%x %s\n",
                      TV_TO_CONSOLE};
    return TvCallInternalMethod(&c, Out, Size);
}

// ---- status names and chip class --------------------------------------------------------------

struct TvWbemName {
    ULONG Code;
    const char* Name;
};

// Searched from the front with the first match returned, so the order is free but each code should
// appear once.
static const TvWbemName TvWbemNames[] = {
    {0x0, "WBEM_NO_ERROR/WBEM_S_NO_ERROR/WBEM_S_SAME"},
    {0x1, "WBEM_S_FALSE"},
    {0x40001, "WBEM_S_ALREADY_EXISTS"},
    {0x40002, "WBEM_S_RESET_TO_DEFAULT"},
    {0x40003, "WBEM_S_DIFFERENT"},
    {0x40004, "WBEM_S_TIMEDOUT"},
    {0x40005, "WBEM_S_NO_MORE_DATA"},
    {0x40006, "WBEM_OPERATION_CANCELLED"},
    {0x40007, "WBEM_S_PENDING"},
    {0x40008, "WBEM_S_DUPLICATE_OBJECTS"},
    {0x80041001, "WBEM_E_FAILED"},
    {0x80041002, "WBEM_E_NOT_FOUND"},
    {0x80041003, "WBEM_E_ACCESS_DENIED"},
    {0x80041004, "WBEM_E_PROVIDER_FAILURE"},
    {0x80041005, "WBEM_E_TYPE_MISMATCH"},
    {0x80041006, "WBEM_E_OUT_OF_MEMORY"},
    {0x80041007, "WBEM_E_INVALID_CONTEXT"},
    {0x80041008, "WBEM_E_INVALID_PARAMETER"},
    {0x80041009, "WBEM_E_NOT_AVAILABLE"},
    {0x8004100A, "WBEM_E_CRITICAL_ERROR"},
    {0x8004100B, "WBEM_E_INVALID_STREAM"},
    {0x8004100C, "WBEM_E_NOT_SUPPORTED"},
    {0x8004100D, "WBEM_E_INVALID_SUPERCLASS"},
    {0x8004100E, "WBEM_E_INVALID_NAMESPACE"},
    {0x8004100F, "WBEM_E_INVALID_OBJECT"},
    {0x80041010, "WBEM_E_INVALID_CLASS"},
    {0x80041011, "WBEM_E_PROVIDER_NOT_FOUND"},
    {0x80041012, "WBEM_E_INVALID_PROVIDER_REGISTRATION"},
    {0x80041013, "WBEM_E_PROVIDER_LOAD_FAILURE"},
    {0x80041014, "WBEM_E_INITIALIZATION_FAILURE"},
    {0x80041015, "WBEM_E_TRANSPORT_FAILURE"},
    {0x80041016, "WBEM_E_INVALID_OPERATION"},
    {0x80041017, "WBEM_E_INVALID_QUERY"},
    {0x80041018, "WBEM_E_INVALID_QUERY_TYPE"},
    {0x80041019, "WBEM_E_ALREADY_EXISTS"},
    {0x8004101A, "WBEM_E_OVERRIDE_NOT_ALLOWED"},
    {0x8004101B, "WBEM_E_PROPAGATED_QUALIFIER"},
    {0x8004101C, "WBEM_E_PROPAGATED_PROPERTY"},
    {0x8004101D, "WBEM_E_UNEXPECTED"},
    {0x8004101E, "WBEM_E_ILLEGAL_OPERATION"},
    {0x8004101F, "WBEM_E_CANNOT_BE_KEY"},
    {0x80041020, "WBEM_E_INCOMPLETE_CLASS"},
    {0x80041021, "WBEM_E_INVALID_SYNTAX"},
    {0x80041022, "WBEM_E_NONDECORATED_OBJECT"},
    {0x80041023, "WBEM_E_READ_ONLY"},
    {0x80041024, "WBEM_E_PROVIDER_NOT_CAPABLE"},
    {0x80041025, "WBEM_E_CLASS_HAS_CHILDREN"},
    {0x80041026, "WBEM_E_CLASS_HAS_INSTANCES"},
    {0x80041027, "WBEM_E_QUERY_NOT_IMPLEMENTED"},
    {0x80041028, "WBEM_E_ILLEGAL_NULL"},
    {0x80041029, "WBEM_E_INVALID_QUALIFIER_TYPE"},
    {0x8004102A, "WBEM_E_INVALID_PROPERTY_TYPE"},
    {0x8004102B, "WBEM_E_VALUE_OUT_OF_RANGE"},
    {0x8004102C, "WBEM_E_CANNOT_BE_SINGLETON"},
    {0x8004102D, "WBEM_E_INVALID_CIM_TYPE"},
    {0x8004102E, "WBEM_E_INVALID_METHOD"},
    {0x8004102F, "WBEM_E_INVALID_METHOD_PARAMETERS"},
    {0x80041030, "WBEM_E_SYSTEM_PROPERTY"},
    {0x80041031, "WBEM_E_INVALID_PROPERTY"},
    {0x80041032, "WBEM_E_CALL_CANCELLED"},
    {0x80041033, "WBEM_E_SHUTTING_DOWN"},
    {0x80041034, "WBEM_E_PROPAGATED_METHOD"},
    {0x80041035, "WBEM_E_UNSUPPORTED_PARAMETER"},
    {0x80041036, "WBEM_E_MISSING_PARAMETER_ID"},
    {0x80041037, "WBEM_E_INVALID_PARAMETER_ID"},
    {0x80041038, "WBEM_E_NONCONSECUTIVE_PARAMETER_IDS"},
    {0x80041039, "WBEM_E_PARAMETER_ID_ON_RETVAL"},
    {0x8004103A, "WBEM_E_INVALID_OBJECT_PATH"},
    {0x80042001, "WBEM_E_RETRY_LATER"},
    {0x80042002, "WBEM_E_RESOURCE_CONTENTION"},
};
// Fails the build when a row is added or lost by accident; change the number together with the
// table.
static_assert(sizeof TvWbemNames / sizeof TvWbemNames[0] == 70);

// The name of a status code; any other code as "0x" and lower-case hexadecimal digits. The
// text of an unknown code lives until the next call.
const char* TvWbemErrorName(ULONG Code) {
    for (size_t i = 0; i < sizeof TvWbemNames / sizeof TvWbemNames[0]; ++i) {
        if (TvWbemNames[i].Code == Code)
            return TvWbemNames[i].Name;
    }
    // The longest text, such as "0x80070005", takes 11 bytes with its terminator, so 16 is enough.
    // The buffer is shared, so two unknown codes named within one printf would both show the same
    // text.
    static char text[16];
    _snprintf(text, sizeof text, "0x%x", (unsigned)Code);
    return text;
}

// Maps a PCI device id to the class byte, usually its high byte. The listed ids are exceptions
// whose high byte would give another class: 0x8031 would yield 0x80 rather than 0x83, and 0x2261
// would yield 0x22 rather than 0x27.
UCHAR TvFwDumpChipClass(USHORT DeviceId) {
    switch (DeviceId) {
        case 0x8031:
        case 0x2031:
            return 0x83;
        case 0x8021:
            return 0x82;
        case 0x8044:
            return 0x84;
        case 0x2071:
        case 0x2081:
        case 0x2089:
        case 0x2171:
        case 0x2261:
        case 0x2271:
        case 0x2281:
        case 0x2289:
        case 0x2371:
        case 0x2971:
            return 0x27;
        default:
            // An id such as 0x2532 gives 0x25. A new device whose class differs from its high byte
            // needs its own case above, or it silently gets the wrong class.
            return (UCHAR)(DeviceId >> 8);
    }
}
