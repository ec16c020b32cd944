// The WMI client interface of a user-mode program: the locator, the services of a namespace,
// instance enumerations and class objects, with the WBEMSTATUS codes, the call flags and the
// CIM types. Implemented by the win32 stand-in over the host's WMI service (namespace root\wmi).
// Widths follow Windows: `long` parameters of the interfaces are LONG (32 bits).
#pragma once

#include <oleauto.h>

// A plain LONG rather than the enumeration below, because a type may carry the array flag:
// CIM_STRING | CIM_FLAG_ARRAY is 8 | 0x2000 = 0x2008, which matches no enumerator.
typedef LONG CIMTYPE;

// The values follow the HRESULT layout, where the top bit marks failure. The WBEM_S_ codes
// therefore all pass SUCCEEDED, and a caller that cares about an early end or a timeout has to
// compare the exact code.
enum WBEMSTATUS {
    WBEM_NO_ERROR = 0,
    WBEM_S_NO_ERROR = 0,
    WBEM_S_SAME = 0,
    WBEM_S_FALSE = 1,
    WBEM_S_ALREADY_EXISTS = 0x40001,
    WBEM_S_RESET_TO_DEFAULT = 0x40002,
    WBEM_S_DIFFERENT = 0x40003,
    WBEM_S_TIMEDOUT = 0x40004,
    WBEM_S_NO_MORE_DATA = 0x40005,
    WBEM_S_OPERATION_CANCELLED = 0x40006,
    WBEM_S_PENDING = 0x40007,
    WBEM_S_DUPLICATE_OBJECTS = 0x40008,
    // Without the cast the literal is unsigned, since 0x80041001 does not fit in an int. As an int
    // it is -2147217407, so it compares equal to a signed HRESULT and keeps its failure bit.
    WBEM_E_FAILED = (int)0x80041001,
    WBEM_E_NOT_FOUND = (int)0x80041002,
    WBEM_E_ACCESS_DENIED = (int)0x80041003,
    WBEM_E_PROVIDER_FAILURE = (int)0x80041004,
    WBEM_E_TYPE_MISMATCH = (int)0x80041005,
    WBEM_E_OUT_OF_MEMORY = (int)0x80041006,
    WBEM_E_INVALID_CONTEXT = (int)0x80041007,
    WBEM_E_INVALID_PARAMETER = (int)0x80041008,
    WBEM_E_NOT_AVAILABLE = (int)0x80041009,
    WBEM_E_CRITICAL_ERROR = (int)0x8004100A,
    WBEM_E_INVALID_STREAM = (int)0x8004100B,
    WBEM_E_NOT_SUPPORTED = (int)0x8004100C,
    WBEM_E_INVALID_SUPERCLASS = (int)0x8004100D,
    WBEM_E_INVALID_NAMESPACE = (int)0x8004100E,
    WBEM_E_INVALID_OBJECT = (int)0x8004100F,
    WBEM_E_INVALID_CLASS = (int)0x80041010,
    WBEM_E_PROVIDER_NOT_FOUND = (int)0x80041011,
    WBEM_E_INVALID_PROVIDER_REGISTRATION = (int)0x80041012,
    WBEM_E_PROVIDER_LOAD_FAILURE = (int)0x80041013,
    WBEM_E_INITIALIZATION_FAILURE = (int)0x80041014,
    WBEM_E_TRANSPORT_FAILURE = (int)0x80041015,
    WBEM_E_INVALID_OPERATION = (int)0x80041016,
    WBEM_E_INVALID_QUERY = (int)0x80041017,
    WBEM_E_INVALID_QUERY_TYPE = (int)0x80041018,
    WBEM_E_ALREADY_EXISTS = (int)0x80041019,
    WBEM_E_OVERRIDE_NOT_ALLOWED = (int)0x8004101A,
    WBEM_E_PROPAGATED_QUALIFIER = (int)0x8004101B,
    WBEM_E_PROPAGATED_PROPERTY = (int)0x8004101C,
    WBEM_E_UNEXPECTED = (int)0x8004101D,
    WBEM_E_ILLEGAL_OPERATION = (int)0x8004101E,
    WBEM_E_CANNOT_BE_KEY = (int)0x8004101F,
    WBEM_E_INCOMPLETE_CLASS = (int)0x80041020,
    WBEM_E_INVALID_SYNTAX = (int)0x80041021,
    WBEM_E_NONDECORATED_OBJECT = (int)0x80041022,
    WBEM_E_READ_ONLY = (int)0x80041023,
    WBEM_E_PROVIDER_NOT_CAPABLE = (int)0x80041024,
    WBEM_E_CLASS_HAS_CHILDREN = (int)0x80041025,
    WBEM_E_CLASS_HAS_INSTANCES = (int)0x80041026,
    WBEM_E_QUERY_NOT_IMPLEMENTED = (int)0x80041027,
    WBEM_E_ILLEGAL_NULL = (int)0x80041028,
    WBEM_E_INVALID_QUALIFIER_TYPE = (int)0x80041029,
    WBEM_E_INVALID_PROPERTY_TYPE = (int)0x8004102A,
    WBEM_E_VALUE_OUT_OF_RANGE = (int)0x8004102B,
    WBEM_E_CANNOT_BE_SINGLETON = (int)0x8004102C,
    WBEM_E_INVALID_CIM_TYPE = (int)0x8004102D,
    WBEM_E_INVALID_METHOD = (int)0x8004102E,
    WBEM_E_INVALID_METHOD_PARAMETERS = (int)0x8004102F,
    WBEM_E_SYSTEM_PROPERTY = (int)0x80041030,
    WBEM_E_INVALID_PROPERTY = (int)0x80041031,
    WBEM_E_CALL_CANCELLED = (int)0x80041032,
    WBEM_E_SHUTTING_DOWN = (int)0x80041033,
    WBEM_E_PROPAGATED_METHOD = (int)0x80041034,
    WBEM_E_UNSUPPORTED_PARAMETER = (int)0x80041035,
    WBEM_E_MISSING_PARAMETER_ID = (int)0x80041036,
    WBEM_E_INVALID_PARAMETER_ID = (int)0x80041037,
    WBEM_E_NONCONSECUTIVE_PARAMETER_IDS = (int)0x80041038,
    WBEM_E_PARAMETER_ID_ON_RETVAL = (int)0x80041039,
    WBEM_E_INVALID_OBJECT_PATH = (int)0x8004103A,
    WBEMESS_E_REGISTRATION_TOO_BROAD = (int)0x80042001,
    WBEMESS_E_REGISTRATION_TOO_PRECISE = (int)0x80042002,
};

// Flags of the calls (lFlags).
#define WBEM_FLAG_RETURN_WBEM_COMPLETE 0x0
// Zero is the absence of WBEM_FLAG_SHALLOW, so testing lFlags & WBEM_FLAG_DEEP never succeeds;
// test for the shallow bit instead.
#define WBEM_FLAG_DEEP 0x0
#define WBEM_FLAG_SHALLOW 0x1
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
// Each nonzero flag is a separate bit and they combine with |, for example 0x10 | 0x20 = 0x30.
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_FLAG_CONNECT_USE_MAX_WAIT 0x80
// An unsigned literal, while Next takes its timeout as a LONG: there it arrives as -1, so an
// implementation has to recognise the negative value.
#define WBEM_INFINITE 0xFFFFFFFF

// CIM types (IWbemClassObject::Get's pType).
enum CIMTYPE_ENUMERATION {
    // These numbers coincide with the VARIANT type codes (3 is VT_I4, 8 is VT_BSTR), but the two
    // can differ for one property. On Windows a CIM_UINT32 value comes back as VT_I4 and 64-bit
    // integers come back as strings, so check the VARIANT's own vt before reading it.
    CIM_EMPTY = 0,
    CIM_SINT8 = 16,
    CIM_UINT8 = 17,
    CIM_SINT16 = 2,
    CIM_UINT16 = 18,
    CIM_SINT32 = 3,
    CIM_UINT32 = 19,
    CIM_SINT64 = 20,
    CIM_UINT64 = 21,
    CIM_BOOLEAN = 11,
    CIM_STRING = 8,
    CIM_OBJECT = 13,
    CIM_FLAG_ARRAY = 0x2000,
};

// Origins of a property (IWbemClassObject::Get's plFlavor).
#define WBEM_FLAVOR_ORIGIN_LOCAL 0x0
#define WBEM_FLAVOR_ORIGIN_PROPAGATED 0x20
#define WBEM_FLAVOR_ORIGIN_SYSTEM 0x40

struct IWbemContext;     // not provided: the calls take NULL
struct IWbemCallResult;  // not provided: the calls take NULL (every call here is synchronous)

// A class or an instance. Property names compare without case; "__Relpath" is the system
// property naming an instance ("Class.InstanceName=\"...\"") or a class.
struct IWbemClassObject : public IUnknown {
    // Callers reach these methods by vtable position, which is declaration order after the
    // IUnknown methods. Reordering or inserting one requires rebuilding implementers and callers
    // together. The caller clears pVal with VariantClear after a successful Get.
    virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal,
                                          CIMTYPE* pType, LONG* plFlavor) = 0;
    virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal,
                                          CIMTYPE Type) = 0;
    // For a method call, spawn an instance from the input signature that GetMethod returns, fill
    // it with Put and pass it to ExecMethod as pInParams.
    virtual HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags,
                                                    IWbemClassObject** ppNewInstance) = 0;
    // In WMI a signature comes back NULL when the method has no parameters in that direction, so
    // check the pointer before spawning from it.
    virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags,
                                                IWbemClassObject** ppInSignature,
                                                IWbemClassObject** ppOutSignature) = 0;
};

struct IEnumWbemClassObject : public IUnknown {
    // apObjects needs room for uCount pointers, and the caller releases each one returned. With 3
    // objects left and uCount 10, puReturned becomes 3 and the result is WBEM_S_FALSE. That is a
    // success code, so a loop that tests only SUCCEEDED does not stop at the end.
    virtual HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount,
                                           IWbemClassObject** apObjects, ULONG* puReturned) = 0;
};

struct IWbemServices : public IUnknown {
    // The GDI header defines GetObject as a macro, which renames this method wherever that header
    // comes first; implementers and callers need to see the same name.
    virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags,
                                                IWbemContext* pCtx, IWbemClassObject** ppObject,
                                                IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, LONG lFlags,
                                                         IWbemContext* pCtx,
                                                         IEnumWbemClassObject** ppEnum) = 0;
    // strObjectPath names the target: an instance's "__Relpath" for an instance method, or the
    // class name for a static one. Results are read from ppOutParams with Get.
    virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName,
                                                 LONG lFlags, IWbemContext* pCtx,
                                                 IWbemClassObject* pInParams,
                                                 IWbemClassObject** ppOutParams,
                                                 IWbemCallResult** ppCallResult) = 0;
};

struct IWbemLocator : public IUnknown {
    // The entry point: a locator made with CoCreateInstance yields the services pointer that the
    // other calls need. A BSTR carries a length prefix, so allocate the strings with
    // SysAllocString instead of passing wide literals.
    virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource,
                                                    const BSTR strUser, const BSTR strPassword,
                                                    const BSTR strLocale, LONG lSecurityFlags,
                                                    const BSTR strAuthority, IWbemContext* pCtx,
                                                    IWbemServices** ppNamespace) = 0;
};

extern "C" {
// Declarations only: extern keeps these constants from being internal to each source file, so
// exactly one definition of each has to be linked in.
extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IWbemClassObject;
extern const IID IID_IEnumWbemClassObject;
}
