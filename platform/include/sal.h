// Source-annotation macros. They carry meaning for static analysis only; here they are empty.
#pragma once

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
// The forms with parameters discard their arguments, so a size expression written in an annotation
// is not compiled.
#define _In_reads_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Inout_updates_bytes_(n)
#define _Printf_format_string_
#define _Must_inspect_result_
#define _Success_(expr)
#define _IRQL_requires_(irql)
#define _IRQL_requires_max_(irql)
#define _IRQL_raises_(irql)
#define _Function_class_(name)
#define _Use_decl_annotations_
// The expression vanishes and is neither evaluated nor checked at run time, so it must have no
// side effects the program needs.
#define _Analysis_assume_(expr)
#define _Field_size_(n)
#define _Field_size_bytes_(n)

#define IN
#define OUT
#define OPTIONAL
