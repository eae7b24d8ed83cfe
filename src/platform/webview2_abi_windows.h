/*
 * Gives the compiler just enough type information to call COM objects by hand: an object is a
 * struct holding one pointer to a table of functions, and a call reads p->lpVtbl->Method(p, ...).
 * The path runs from the creation function's completed handler to an Environment, from there to a
 * Controller and on to its WebView, which gives out Settings and takes event handlers. In the
 * other direction the runtime calls through HandlerVtbl and EnvironmentOptionsVtbl, whose
 * functions the shell supplies. COM's ownership rule holds throughout: an interface pointer
 * written to an out argument is the caller's to Release.
 */
#pragma once
// Our own declarations of the few WebView2 COM interfaces the window shell uses. mingw-w64 ships
// no WebView2 header, so each interface is a C-style vtable: every slot up to the last one the
// shell calls is declared in the runtime's order, slots the shell never calls are unnamed
// padding, and a compile-time check pins the offset of every slot the shell does call. A slot
// declared one place off would call the wrong method of the runtime and crash at best.

#include <windows.h>

#include <objidl.h>

#include <cstddef>
#include <cstdint>

namespace corvalet::platform::wv2 {

// Every interface identifier the shell uses, with the interface's name in the runtime's headers:
// X(our name, interface name, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} as GUID fields). One list, so
// that a test can hold each against the facts sheet's table and a slip cannot hide.
#define CV_WV2_INTERFACE_IDS(X)                                                                                        \
    X(IID_Environment, "ICoreWebView2Environment", 0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46,     \
      0xa1, 0xfc)                                                                                                      \
    X(IID_EnvironmentOptions, "ICoreWebView2EnvironmentOptions", 0x2fde08a8, 0x1e9a, 0x4766, 0x8c, 0x05, 0x95, 0xa9,   \
      0xce, 0xb9, 0xd1, 0xc5)                                                                                          \
    X(IID_EnvironmentCompletedHandler, "ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", 0x4e8a3389,       \
      0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d)                                                  \
    X(IID_ControllerCompletedHandler, "ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", 0x6c4819f3, 0xc9b7, \
      0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c)                                                          \
    X(IID_Controller, "ICoreWebView2Controller", 0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, \
      0x4f)                                                                                                            \
    X(IID_Controller2, "ICoreWebView2Controller2", 0xc979903e, 0xd4ca, 0x4228, 0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9,     \
      0x6e, 0xab)                                                                                                      \
    X(IID_WebView, "ICoreWebView2", 0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e)        \
    X(IID_Settings, "ICoreWebView2Settings", 0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f,     \
      0x00)                                                                                                            \
    X(IID_NavigationStartingHandler, "ICoreWebView2NavigationStartingEventHandler", 0x9adbe429, 0xf36d, 0x432b, 0x9d,  \
      0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3)                                                                        \
    X(IID_NewWindowRequestedHandler, "ICoreWebView2NewWindowRequestedEventHandler", 0xd4c185fe, 0xc81c, 0x4989, 0x97,  \
      0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51)                                                                        \
    X(IID_WebMessageReceivedHandler, "ICoreWebView2WebMessageReceivedEventHandler", 0x57213f19, 0x00e6, 0x49fa, 0x8e,  \
      0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2)                                                                        \
    X(IID_WebResourceRequestedHandler, "ICoreWebView2WebResourceRequestedEventHandler", 0xab00b74c, 0x15f1, 0x4646,    \
      0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71)                                                                  \
    X(IID_ProcessFailedHandler, "ICoreWebView2ProcessFailedEventHandler", 0x79e0aea4, 0x990b, 0x42d9, 0xaa, 0x1d,      \
      0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1)

// Turns one row of the list into a GUID constant and drops interfaceName, which is there for other
// users of the list. The semicolon is part of the macro because the rows follow each other with no
// separator. Being inline, each constant is one object however many sources include this header.
#define CV_WV2_IID(name, interfaceName, l, w1, w2, b0, b1, b2, b3, b4, b5, b6, b7) \
    inline constexpr GUID name = {l, w1, w2, {b0, b1, b2, b3, b4, b5, b6, b7}};
CV_WV2_INTERFACE_IDS(CV_WV2_IID)
#undef CV_WV2_IID

struct EventRegistrationToken {
    // Filled by an add_ call and passed by value to the matching remove_ call, so it must be kept
    // as long as the handler may need removing. It must stay a struct of exactly 64 bits to match
    // what the runtime writes.
    std::int64_t value;
};

// The byte order is part of the ABI: alpha comes first, so opaque red is {255, 255, 0, 0}. The
// struct is passed by value, and reordering its fields would still compile but swap channels.
struct Color {
    BYTE A, R, G, B;
};

// Values that get_ProcessFailedKind writes through its int pointer. The runtime knows further
// kinds, so code that switches on these needs a path for any other number.
enum : int {
    kProcessFailedBrowserExited = 0,
    kProcessFailedRenderExited = 1,
    kProcessFailedRenderUnresponsive = 2,
};
// Goes in as the resourceContext of AddWebResourceRequestedFilter, so that the URI pattern alone
// decides which requests match.
inline constexpr int kResourceContextAll = 0;
// The reason for MoveFocus when the host itself gives the focus to the page, as opposed to tabbing
// into it forwards or backwards.
inline constexpr int kMoveFocusProgrammatic = 0;

// Declared ahead because the tables name each other's objects in their signatures: ControllerVtbl
// needs WebView, and EnvironmentVtbl needs WebResourceResponse, before either is defined.
struct Environment;
struct Controller;
struct Controller2;
struct WebView;
struct Settings;
struct NavigationStartingEventArgs;
struct NewWindowRequestedEventArgs;
struct WebMessageReceivedEventArgs;
struct WebResourceRequestedEventArgs;
struct WebResourceRequest;
struct WebResourceResponse;
struct ProcessFailedEventArgs;

// The three methods of IUnknown that begin every vtable, typed for the interface T.
#define CV_WV2_UNKNOWN(T)                                           \
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(T*, REFIID, void**); \
    ULONG(STDMETHODCALLTYPE* AddRef)(T*);                           \
    ULONG(STDMETHODCALLTYPE* Release)(T*)

// ---- Objects the runtime hands to the shell ------------------------------------------------

struct EnvironmentVtbl {
    // Takes slots 0 to 2, so the first method of an interface's own is slot 3. The same holds for
    // every table below that begins with this macro.
    CV_WV2_UNKNOWN(Environment);
    // Only starts the work: the returned HRESULT tells whether it could begin, and the controller
    // or the failure arrives later in the handler's Invoke. As handler is a plain IUnknown
    // pointer, the compiler can't tell one kind of handler from another; it has to be one that
    // answers to IID_ControllerCompletedHandler.
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(Environment*, HWND parent, IUnknown* handler);
    // Makes the response that a WebResourceRequested handler gives to put_Response. The new object
    // comes back with a reference that the caller must Release, also after handing it over.
    HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)
    (Environment*, IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
     WebResourceResponse** response);
};
// Describes only the start of an object that the runtime allocates. It is used through pointers
// alone: sizeof says nothing about the real object, and copying one would copy just the table
// pointer.
struct Environment {
    const EnvironmentVtbl* lpVtbl;
};

// Slots 0 to 25 of the object that ties a web view to its parent window. The padding arrays count
// as much as the named methods: taking one element from slots9to11 would move MoveFocus from slot
// 12 to 11, and everything after it too.
struct ControllerVtbl {
    CV_WV2_UNKNOWN(Controller);
    HRESULT(STDMETHODCALLTYPE* get_IsVisible)(Controller*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Controller*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_Bounds)(Controller*, RECT*);
    // The rectangle goes by value, not by pointer, and is in the parent window's client
    // coordinates. It doesn't follow the parent by itself, so it has to be set again when the
    // parent's size changes.
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(Controller*, RECT);
    HRESULT(STDMETHODCALLTYPE* get_ZoomFactor)(Controller*, double*);
    HRESULT(STDMETHODCALLTYPE* put_ZoomFactor)(Controller*, double);
    void* slots9to11[3];  // ZoomFactorChanged, SetBoundsAndZoomFactor
    HRESULT(STDMETHODCALLTYPE* MoveFocus)(Controller*, int reason);
    void* slots13to22[10];  // focus and accelerator events, parent window
    // To be called when the parent window moves, since a move changes no bounds and the page's
    // popups are placed by screen position.
    HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Controller*);
    // Shuts the web view down, but gives back no references: those the shell holds on the
    // controller and the web view still need their own Release.
    HRESULT(STDMETHODCALLTYPE* Close)(Controller*);
    // Writes the web view with a reference of the caller's own, apart from the one on the
    // controller.
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Controller*, WebView**);
};
struct Controller {
    const ControllerVtbl* lpVtbl;
};

// ICoreWebView2Controller2 extends the controller: the same first 26 slots, then two of its own.
struct Controller2Vtbl {
    // A separate table with its own object type, so a Controller pointer doesn't convert to it.
    // The object is reached through QueryInterface with IID_Controller2, which can fail on its own
    // and returns another reference to Release.
    CV_WV2_UNKNOWN(Controller2);
    // Stands for the whole of the base interface after IUnknown: 3 + 23 = 26, which puts the
    // getter at slot 26 and the setter at 27. The count must stay in step with ControllerVtbl,
    // whose last slot is 25.
    void* controllerSlots3to25[23];
    HRESULT(STDMETHODCALLTYPE* get_DefaultBackgroundColor)(Controller2*, Color*);
    HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(Controller2*, Color);
};
struct Controller2 {
    const Controller2Vtbl* lpVtbl;
};

// The page itself, slots 0 to 57. Events come as add_ and remove_ pairs: add_ takes a handler and
// writes a token, and remove_ wants that same token. The handler parameters are untyped here as
// well, so each event needs the handler whose identifier carries its name.
struct WebViewVtbl {
    CV_WV2_UNKNOWN(WebView);
    HRESULT(STDMETHODCALLTYPE* get_Settings)(WebView*, Settings**);
    // The text is allocated for the caller, who frees it with CoTaskMemFree. This goes for each
    // getter in this header that the shell calls on the runtime with an LPWSTR pointer.
    HRESULT(STDMETHODCALLTYPE* get_Source)(WebView*, LPWSTR*);
    // Returns once the navigation is under way, not when the page has loaded. NavigationStarting
    // is raised for it too, so a handler that cancels unknown addresses must let the shell's own
    // through.
    HRESULT(STDMETHODCALLTYPE* Navigate)(WebView*, LPCWSTR);
    void* slot6;  // NavigateToString
    HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(WebView*, IUnknown* handler, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_NavigationStarting)(WebView*, EventRegistrationToken);
    // Sixteen slots, 9 to 24, so that add_ProcessFailed lands on 25. The array names carry their
    // slot range, which makes the length easy to check: last minus first plus one.
    void* slots9to24[16];  // content, source, history, navigation-completed, frame, dialog, permission events
    HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)(WebView*, IUnknown* handler, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_ProcessFailed)(WebView*, EventRegistrationToken);
    void* slots27to30[4];  // document-created scripts, ExecuteScript, CapturePreview
    HRESULT(STDMETHODCALLTYPE* Reload)(WebView*);
    // The argument must be valid JSON text, so a plain string needs its quotes and escapes: the
    // word ok is sent as "ok", quotes included.
    HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(WebView*, LPCWSTR);
    void* slot33;  // PostWebMessageAsString
    HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(WebView*, IUnknown* handler, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_WebMessageReceived)(WebView*, EventRegistrationToken);
    void* slots36to43[8];  // devtools protocol, process id, history, Stop
    HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(WebView*, IUnknown* handler, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_NewWindowRequested)(WebView*, EventRegistrationToken);
    void* slots46to54[9];  // title, host objects, devtools window, full screen
    HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)(WebView*, IUnknown* handler, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_WebResourceRequested)(WebView*, EventRegistrationToken);
    // Registering a WebResourceRequested handler isn't enough: the event is raised only for
    // requests that match a filter added here. The pattern may hold the wildcards * and ?.
    HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)(WebView*, LPCWSTR uriPattern, int resourceContext);
};
struct WebView {
    const WebViewVtbl* lpVtbl;
};

// Each property takes two slots, getter then setter, so the setters used here sit on the even
// slots 4 to 20 and the unnamed odd ones are their getters. A setter declared without its getter's
// padding would shift all that follow.
struct SettingsVtbl {
    CV_WV2_UNKNOWN(Settings);
    void* slot3;
    HRESULT(STDMETHODCALLTYPE* put_IsScriptEnabled)(Settings*, BOOL);
    void* slot5;
    HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(Settings*, BOOL);
    void* slot7;
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(Settings*, BOOL);
    void* slot9;
    HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(Settings*, BOOL);
    void* slot11;
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Settings*, BOOL);
    void* slot13;
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Settings*, BOOL);
    void* slot15;
    HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(Settings*, BOOL);
    void* slot17;
    HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(Settings*, BOOL);
    void* slot19;
    HRESULT(STDMETHODCALLTYPE* put_IsBuiltInErrorPageEnabled)(Settings*, BOOL);
};
struct Settings {
    const SettingsVtbl* lpVtbl;
};

// Event arguments belong to the runtime and are lent to the handler for the length of Invoke, so a
// handler that keeps them longer must AddRef them first.
struct NavigationStartingEventArgsVtbl {
    CV_WV2_UNKNOWN(NavigationStartingEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(NavigationStartingEventArgs*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)(NavigationStartingEventArgs*, BOOL*);
    void* slots5to7[3];  // IsRedirected, RequestHeaders, get_Cancel
    // TRUE stops the navigation. It has to be set before Invoke returns, because the runtime reads
    // the answer then.
    HRESULT(STDMETHODCALLTYPE* put_Cancel)(NavigationStartingEventArgs*, BOOL);
};
struct NavigationStartingEventArgs {
    const NavigationStartingEventArgsVtbl* lpVtbl;
};

// Here the setter comes before the getter, the reverse of SettingsVtbl: put_Handled is slot 6 and
// get_Handled slot 7. Assuming the usual order would write the flag through the getter.
struct NewWindowRequestedEventArgsVtbl {
    CV_WV2_UNKNOWN(NewWindowRequestedEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(NewWindowRequestedEventArgs*, LPWSTR*);
    void* slots4to5[2];  // put/get NewWindow
    // TRUE tells the runtime that the host has dealt with the request, so it opens no window of
    // its own.
    HRESULT(STDMETHODCALLTYPE* put_Handled)(NewWindowRequestedEventArgs*, BOOL);
    void* slot7;  // get_Handled
    HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)(NewWindowRequestedEventArgs*, BOOL*);
};
struct NewWindowRequestedEventArgs {
    const NewWindowRequestedEventArgsVtbl* lpVtbl;
};

// get_Source gives the address of the document that posted the message, which is what a receiver
// compares before acting on the content.
struct WebMessageReceivedEventArgsVtbl {
    CV_WV2_UNKNOWN(WebMessageReceivedEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_Source)(WebMessageReceivedEventArgs*, LPWSTR*);
    // Gives the message as JSON whatever was posted: an object arrives as its JSON text, and a
    // posted string hi arrives with its quotes, as "hi".
    HRESULT(STDMETHODCALLTYPE* get_WebMessageAsJson)(WebMessageReceivedEventArgs*, LPWSTR*);
};
struct WebMessageReceivedEventArgs {
    const WebMessageReceivedEventArgsVtbl* lpVtbl;
};

// Leads from the event to the request and back to an answer. get_Request hands over a reference to
// Release; if put_Response is never called, the request goes on its normal way.
struct WebResourceRequestedEventArgsVtbl {
    CV_WV2_UNKNOWN(WebResourceRequestedEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_Request)(WebResourceRequestedEventArgs*, WebResourceRequest**);
    void* slot4;  // get_Response
    HRESULT(STDMETHODCALLTYPE* put_Response)(WebResourceRequestedEventArgs*, WebResourceResponse*);
};
struct WebResourceRequestedEventArgs {
    const WebResourceRequestedEventArgsVtbl* lpVtbl;
};

struct WebResourceRequestVtbl {
    CV_WV2_UNKNOWN(WebResourceRequest);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(WebResourceRequest*, LPWSTR*);
    void* slot4;  // put_Uri
    HRESULT(STDMETHODCALLTYPE* get_Method)(WebResourceRequest*, LPWSTR*);
};
struct WebResourceRequest {
    const WebResourceRequestVtbl* lpVtbl;
};

// Only created and handed back; the shell calls nothing of its own on a response.
struct WebResourceResponseVtbl {
    CV_WV2_UNKNOWN(WebResourceResponse);
};
struct WebResourceResponse {
    const WebResourceResponseVtbl* lpVtbl;
};

// Carries the kind of failure, to be compared with the kProcessFailed constants above.
struct ProcessFailedEventArgsVtbl {
    CV_WV2_UNKNOWN(ProcessFailedEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)(ProcessFailedEventArgs*, int*);
};
struct ProcessFailedEventArgs {
    const ProcessFailedEventArgsVtbl* lpVtbl;
};

// ---- Objects the shell implements and hands to the runtime ---------------------------------

// Every completion and event handler: IUnknown and one Invoke with two arguments.
template <typename Self, typename A, typename B>
struct HandlerVtbl {
    // Self is the implementing class, so its static functions fit the table without casts. A and B
    // must match what the runtime passes: an HRESULT and the new object for a completion, the
    // sender and the event arguments for an event.
    CV_WV2_UNKNOWN(Self);
    HRESULT(STDMETHODCALLTYPE* Invoke)(Self*, A, B);
};

// Here the runtime is the caller, so no slot may be padding: any of them can be called and must
// hold a real function. The roles of the strings turn round as well: a getter allocates with
// CoTaskMemAlloc and the runtime frees.
struct EnvironmentOptions;
struct EnvironmentOptionsVtbl {
    CV_WV2_UNKNOWN(EnvironmentOptions);
    HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)(EnvironmentOptions*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* get_Language)(EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_Language)(EnvironmentOptions*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)(EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_TargetCompatibleBrowserVersion)(EnvironmentOptions*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* get_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions*, BOOL);
};

#undef CV_WV2_UNKNOWN

// The runtime DLL's creation function (not documented by the vendor; the shape open loaders use).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(bool alwaysTrue, int runtimeType, PCWSTR userDataFolder,
                                                        IUnknown* environmentOptions, IUnknown* completedHandler);
// A narrow string, because GetProcAddress takes export names as char text only.
inline constexpr const char* kCreateEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";
// These two carry the same numbers as WebView2Runtime::runtimeType, which findWebView2Runtime sets
// as a plain 0 or 1, so they must change together.
inline constexpr int kRuntimeTypeInstalled = 0;
inline constexpr int kRuntimeTypeFixedFolder = 1;

// ---- The slots the shell calls, pinned -----------------------------------------------------

#define CV_WV2_SLOT(vtbl, member, slot) \
    static_assert(offsetof(vtbl, member) == (slot) * sizeof(void*), #vtbl "::" #member " is not slot " #slot)

// With 8-byte pointers slot 4 has to lie at byte 32. The check covers position only, not the
// signature, and its number must come from the runtime's order, never from counting the struct it
// is meant to check. A newly called method needs its own line here.
CV_WV2_SLOT(EnvironmentVtbl, QueryInterface, 0);
CV_WV2_SLOT(EnvironmentVtbl, AddRef, 1);
CV_WV2_SLOT(EnvironmentVtbl, Release, 2);
CV_WV2_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller, 3);
CV_WV2_SLOT(EnvironmentVtbl, CreateWebResourceResponse, 4);

CV_WV2_SLOT(ControllerVtbl, Release, 2);
CV_WV2_SLOT(ControllerVtbl, QueryInterface, 0);
CV_WV2_SLOT(ControllerVtbl, put_IsVisible, 4);
CV_WV2_SLOT(ControllerVtbl, put_Bounds, 6);
CV_WV2_SLOT(ControllerVtbl, put_ZoomFactor, 8);
CV_WV2_SLOT(ControllerVtbl, MoveFocus, 12);
CV_WV2_SLOT(ControllerVtbl, NotifyParentWindowPositionChanged, 23);
CV_WV2_SLOT(ControllerVtbl, Close, 24);
CV_WV2_SLOT(ControllerVtbl, get_CoreWebView2, 25);
CV_WV2_SLOT(Controller2Vtbl, Release, 2);
// 3 IUnknown slots, 23 of padding and the getter come before it, hence 27.
CV_WV2_SLOT(Controller2Vtbl, put_DefaultBackgroundColor, 27);

CV_WV2_SLOT(WebViewVtbl, Release, 2);
CV_WV2_SLOT(WebViewVtbl, get_Settings, 3);
CV_WV2_SLOT(WebViewVtbl, get_Source, 4);
CV_WV2_SLOT(WebViewVtbl, Navigate, 5);
CV_WV2_SLOT(WebViewVtbl, add_NavigationStarting, 7);
CV_WV2_SLOT(WebViewVtbl, remove_NavigationStarting, 8);
// 3 IUnknown slots, 6 named or padded ones and the array of 16 come before it: 25. A wrong array
// length shows up first at the line after the array.
CV_WV2_SLOT(WebViewVtbl, add_ProcessFailed, 25);
CV_WV2_SLOT(WebViewVtbl, remove_ProcessFailed, 26);
CV_WV2_SLOT(WebViewVtbl, Reload, 31);
CV_WV2_SLOT(WebViewVtbl, PostWebMessageAsJson, 32);
CV_WV2_SLOT(WebViewVtbl, add_WebMessageReceived, 34);
CV_WV2_SLOT(WebViewVtbl, remove_WebMessageReceived, 35);
CV_WV2_SLOT(WebViewVtbl, add_NewWindowRequested, 44);
CV_WV2_SLOT(WebViewVtbl, remove_NewWindowRequested, 45);
CV_WV2_SLOT(WebViewVtbl, add_WebResourceRequested, 55);
CV_WV2_SLOT(WebViewVtbl, remove_WebResourceRequested, 56);
CV_WV2_SLOT(WebViewVtbl, AddWebResourceRequestedFilter, 57);

CV_WV2_SLOT(SettingsVtbl, Release, 2);
CV_WV2_SLOT(SettingsVtbl, put_IsScriptEnabled, 4);
CV_WV2_SLOT(SettingsVtbl, put_IsWebMessageEnabled, 6);
CV_WV2_SLOT(SettingsVtbl, put_AreDefaultScriptDialogsEnabled, 8);
CV_WV2_SLOT(SettingsVtbl, put_IsStatusBarEnabled, 10);
CV_WV2_SLOT(SettingsVtbl, put_AreDevToolsEnabled, 12);
CV_WV2_SLOT(SettingsVtbl, put_AreDefaultContextMenusEnabled, 14);
CV_WV2_SLOT(SettingsVtbl, put_AreHostObjectsAllowed, 16);
CV_WV2_SLOT(SettingsVtbl, put_IsZoomControlEnabled, 18);
CV_WV2_SLOT(SettingsVtbl, put_IsBuiltInErrorPageEnabled, 20);

CV_WV2_SLOT(NavigationStartingEventArgsVtbl, Release, 2);
CV_WV2_SLOT(NavigationStartingEventArgsVtbl, get_Uri, 3);
CV_WV2_SLOT(NavigationStartingEventArgsVtbl, get_IsUserInitiated, 4);
CV_WV2_SLOT(NavigationStartingEventArgsVtbl, put_Cancel, 8);

CV_WV2_SLOT(NewWindowRequestedEventArgsVtbl, get_Uri, 3);
CV_WV2_SLOT(NewWindowRequestedEventArgsVtbl, put_Handled, 6);
CV_WV2_SLOT(NewWindowRequestedEventArgsVtbl, get_IsUserInitiated, 8);

CV_WV2_SLOT(WebMessageReceivedEventArgsVtbl, get_Source, 3);
CV_WV2_SLOT(WebMessageReceivedEventArgsVtbl, get_WebMessageAsJson, 4);

CV_WV2_SLOT(WebResourceRequestedEventArgsVtbl, get_Request, 3);
CV_WV2_SLOT(WebResourceRequestedEventArgsVtbl, put_Response, 5);
CV_WV2_SLOT(WebResourceRequestVtbl, Release, 2);
CV_WV2_SLOT(WebResourceRequestVtbl, get_Uri, 3);
CV_WV2_SLOT(WebResourceRequestVtbl, get_Method, 5);
CV_WV2_SLOT(WebResourceResponseVtbl, Release, 2);

CV_WV2_SLOT(ProcessFailedEventArgsVtbl, get_ProcessFailedKind, 3);

using AnyHandlerVtbl = HandlerVtbl<IUnknown, void*, void*>;
// One instantiation stands for all handlers, since A and B change only Invoke's signature and not
// the layout. The alias is needed because the commas in the template's arguments would split the
// macro's.
CV_WV2_SLOT(AnyHandlerVtbl, QueryInterface, 0);
CV_WV2_SLOT(AnyHandlerVtbl, Release, 2);
CV_WV2_SLOT(AnyHandlerVtbl, Invoke, 3);

// Slots 3 to 10 are pinned without a gap, since the runtime may call each of them. Options fills
// its table by position, so a change of order here would also put its functions in the wrong
// slots.
CV_WV2_SLOT(EnvironmentOptionsVtbl, get_AdditionalBrowserArguments, 3);
CV_WV2_SLOT(EnvironmentOptionsVtbl, put_AdditionalBrowserArguments, 4);
CV_WV2_SLOT(EnvironmentOptionsVtbl, get_Language, 5);
CV_WV2_SLOT(EnvironmentOptionsVtbl, put_Language, 6);
CV_WV2_SLOT(EnvironmentOptionsVtbl, get_TargetCompatibleBrowserVersion, 7);
CV_WV2_SLOT(EnvironmentOptionsVtbl, put_TargetCompatibleBrowserVersion, 8);
CV_WV2_SLOT(EnvironmentOptionsVtbl, get_AllowSingleSignOnUsingOSPrimaryAccount, 9);
CV_WV2_SLOT(EnvironmentOptionsVtbl, put_AllowSingleSignOnUsingOSPrimaryAccount, 10);

#undef CV_WV2_SLOT

}  // namespace corvalet::platform::wv2
