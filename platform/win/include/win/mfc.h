// The class-library layer over the window layer: window objects with virtual message
// handlers, dialogs with data exchange, the application object, frame, document and view,
// device-context helpers and the control wrappers, as far as the program's code uses them.
//
// Messages reach an object through one window procedure that finds the object by handle.
// Owner-draw and notification messages sent to a parent are first offered to the child's own
// object (OnChildNotify), so an owner-drawn control class can draw itself.
#pragma once

#include <string>
#include <vector>

#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

namespace win::mfc {

// Holds one window handle and turns that window's messages into virtual calls. Copying is disabled
// because messages find their object through the handle, and two objects holding the same handle
// would make that lookup ambiguous.
class CWnd {
 public:
  CWnd() = default;
  // Virtual because FromHandleAs creates wrappers of derived classes and hands them on as CWnd
  // pointers.
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = nullptr;
  operator HWND() const { return m_hWnd; }
  // Reads the member without testing the object pointer, so it needs a real object; the handle it
  // returns may still be null.
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The object of a window: its own when attached, else a wrapper kept for the thread.
  static CWnd* FromHandle(HWND hwnd);
  // FromHandleAs asks here first, so an object attached by the program wins over a temporary
  // wrapper.
  static CWnd* FromHandlePermanent(HWND hwnd);
  // The same, as a control wrapper class (a dialog's combo box as a CComboBox).
  template <class T>
  static T* FromHandleAs(HWND hwnd) {
    // A null handle gives a null result, so GetDlgItemAs on an id that the dialog lacks also
    // returns null and the caller has to test for it.
    if (!hwnd) return nullptr;
    // The attached object is used only if it really is a T. An attached object of another class
    // fails the cast and the search goes on to a temporary T, so one window can then be
    // represented by two objects.
    if (auto* p = dynamic_cast<T*>(FromHandlePermanent(hwnd))) return p;
    // The cast is unchecked, so it relies on TemporaryFor returning null or an object that passes
    // the second lambda's test. Neither lambda captures anything, which is what lets them convert
    // to plain function pointers.
    return static_cast<T*>(TemporaryFor(
        hwnd, [] { return static_cast<CWnd*>(new T); },
        [](CWnd* w) { return dynamic_cast<T*>(w) != nullptr; }));
  }
  template <class T>
  T* GetDlgItemAs(int id) const {
    return FromHandleAs<T>(win::GetDlgItem(m_hWnd, id));
  }
  BOOL Attach(HWND hwnd);
  HWND Detach();
  // Takes over the messages of an existing window (a dialog's control).
  BOOL SubclassWindow(HWND hwnd);
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  HWND UnsubclassWindow();

  BOOL CreateEx(DWORD ex_style, const char* class_name, const char* text, DWORD style,
                const RECT& rect, CWnd* parent, UINT id, void* param = nullptr);
  // A derived class that declares its own Create hides this one by name, which is why CDialog and
  // CFrameWnd bring it back with a using declaration.
  virtual BOOL Create(const char* class_name, const char* text, DWORD style, const RECT& rect,
                      CWnd* parent, UINT id);
  virtual BOOL DestroyWindow();

  // Dispatch.
  virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
  virtual LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
  // The default handling of the message being handled now.
  LRESULT Default();
  // The low word of wParam is the command or control id and the high word the notification code;
  // lParam is the control's handle, or zero when the command comes from a menu.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // The return value only says whether the notification was taken; the answer for the sender
  // travels separately through result.
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
  // Runs on the child's object although the message was sent to its parent. The static, button,
  // list box and combo box wrappers below override it.
  virtual BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // Sees a message before it is dispatched. Returning true takes the message and ends the walk
  // made by WalkPreTranslateTree, so the parents are not asked.
  virtual BOOL PreTranslateMessage(MSG* msg);
  virtual void PreSubclassWindow() {}
  virtual void PostNcDestroy() {}

  // Handlers; each default does the window's default handling.
  virtual int OnCreate(CREATESTRUCT* cs);
  // Child windows still exist at this point, so their contents can be read here for the last time.
  virtual void OnDestroy();
  virtual void OnClose();
  // An override has to validate the update region, by making a CPaintDC or by calling the default.
  // Otherwise the system keeps sending WM_PAINT without end.
  virtual void OnPaint();
  // A nonzero answer tells the system that the background is done. Returning it without painting
  // is the usual way to avoid flicker when OnPaint covers the whole client area.
  virtual BOOL OnEraseBkgnd(HDC hdc);
  // The sizes are those of the client area, and both are zero when the window is minimized, so
  // layout code must cope with an empty area.
  virtual void OnSize(UINT type, int cx, int cy);
  virtual void OnTimer(UINT_PTR id);
  // The position is meaningful only for the thumb codes, SB_THUMBPOSITION and SB_THUMBTRACK. The
  // bar handle is null when the window's own scroll bar sent the message, and names the control
  // otherwise.
  virtual void OnHScroll(UINT code, UINT pos, HWND bar);
  virtual void OnVScroll(UINT code, UINT pos, HWND bar);
  virtual void OnLButtonDown(UINT flags, POINT pt);
  virtual void OnLButtonUp(UINT flags, POINT pt);
  // Arrives only if the window class has the CS_DBLCLKS style, and it replaces the second
  // OnLButtonDown of the pair.
  virtual void OnLButtonDblClk(UINT flags, POINT pt);
  virtual void OnRButtonDown(UINT flags, POINT pt);
  virtual void OnMouseMove(UINT flags, POINT pt);
  // The distance is signed, 120 for each notch and negative towards the user. Held as an unsigned
  // word, one notch back would read as 65416 instead of -120.
  virtual BOOL OnMouseWheel(UINT flags, short delta, POINT pt);
  // The point is in screen coordinates, and is (-1, -1) when the menu was asked for from the
  // keyboard; an override then has to choose a place itself.
  virtual void OnContextMenu(HWND hwnd, POINT pt);
  virtual void OnKeyDown(UINT vk, UINT repeat, UINT flags);
  virtual void OnChar(UINT ch, UINT repeat, UINT flags);
  virtual void OnSetFocus(HWND old);
  virtual void OnKillFocus(HWND next);
  virtual void OnDrawItem(int id, DRAWITEMSTRUCT* dis);
  // For fixed-height owner-drawn list and combo boxes in a dialog this message comes before
  // WM_INITDIALOG, so a control object attached during initialization is too late to answer it.
  virtual void OnMeasureItem(int id, MEASUREITEMSTRUCT* mis);
  // The returned brush paints the control's background. The system does not delete it, so the
  // handler's owner must keep it alive between calls and free it later, not create a new one for
  // each message.
  virtual HBRUSH OnCtlColor(HDC hdc, HWND control, UINT ctlcolor);
  virtual BOOL OnHelpInfo(HELPINFO* info);
  virtual void OnDropFiles(HDROP drop);
  // Can arrive during window creation, before OnCreate, so an override must not depend on anything
  // that OnCreate sets up.
  virtual void OnGetMinMaxInfo(MINMAXINFO* info);

  // The window calls, on this window.
  LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const;
  // Returns before the message is handled, so memory that a parameter points to must outlive the
  // caller's stack frame.
  BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const;
  CWnd* GetDlgItem(int id) const;
  CWnd* GetParent() const;
  int GetDlgCtrlID() const;
  void SetWindowText(const std::string& text);
  std::string GetWindowText() const;
  void SetDlgItemText(int id, const std::string& text);
  std::string GetDlgItemText(int id) const;
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int cmd);
  BOOL IsWindowVisible() const;
  void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE);
  void MoveWindow(const RECT& r, BOOL repaint = TRUE);
  BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags);
  void GetClientRect(RECT* r) const;
  void GetWindowRect(RECT* r) const;
  void ScreenToClient(POINT* p) const;
  void ScreenToClient(RECT* r) const;
  void ClientToScreen(POINT* p) const;
  // Only marks the area; painting waits until the message loop has nothing more urgent. Call
  // UpdateWindow afterwards when the change has to show at once.
  void Invalidate(BOOL erase = TRUE);
  void InvalidateRect(const RECT* r, BOOL erase = TRUE);
  void UpdateWindow();
  // With no callback the ticks arrive as OnTimer with the same id. Setting an id that is already
  // running on this window replaces that timer.
  UINT_PTR SetTimer(UINT_PTR id, UINT ms, TIMERPROC proc = nullptr);
  BOOL KillTimer(UINT_PTR id);
  CWnd* SetFocus();
  // The window uses the font without owning it, so the caller must keep it until the window is
  // gone or has been given another font.
  void SetFont(HFONT font, BOOL redraw = TRUE);
  HFONT GetFont() const;
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
  BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);
  int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);
  void DragAcceptFiles(BOOL accept = TRUE);

 protected:
  // make builds a wrapper of the wanted class and fits tells whether a given wrapper already has
  // that class. Both are plain function pointers, so a capturing lambda cannot be passed.
  static CWnd* TemporaryFor(HWND hwnd, CWnd* (*make)(), bool (*fits)(CWnd*));
  // Attaches the object to the window being made (given to SetNextCreationHook).
  static void CreationHook(HWND hwnd, void* self);
  WNDPROC m_pfnSuper = nullptr;
  bool m_temporary = false;

 private:
  // Gives the window procedure access to the protected members of the object it finds.
  friend LRESULT CWndProc(HWND, UINT, WPARAM, LPARAM);
};

LRESULT CWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Device contexts.
class CDC {
 public:
  HDC m_hDC = nullptr;
  CDC() = default;
  explicit CDC(HDC hdc) : m_hDC(hdc) {}
  // Releases nothing: a plain CDC only borrows its handle, and whoever obtained the handle frees
  // it. CPaintDC and CClientDC have destructors of their own for that.
  virtual ~CDC() = default;
  operator HDC() const { return m_hDC; }
  // Returns the object selected before. Select that one back before deleting the new object, since
  // a GDI object must not be deleted while a context holds it.
  HGDIOBJ SelectObject(HGDIOBJ obj) { return win::SelectObject(m_hDC, obj); }
  COLORREF SetTextColor(COLORREF c) { return win::SetTextColor(m_hDC, c); }
  COLORREF SetBkColor(COLORREF c) { return win::SetBkColor(m_hDC, c); }
  int SetBkMode(int mode) { return win::SetBkMode(m_hDC, mode); }
  void FillSolidRect(const RECT& r, COLORREF c) { win::FillSolidRect(m_hDC, r, c); }
  void FillRect(const RECT& r, HBRUSH b) { win::FillRect(m_hDC, &r, b); }
  void FrameRect(const RECT& r, HBRUSH b) { win::FrameRect(m_hDC, &r, b); }
  void Draw3dRect(const RECT& r, COLORREF tl, COLORREF br) { win::Draw3dRect(m_hDC, r, tl, br); }
  // The rectangle is a pointer because DT_CALCRECT writes the measured size into it instead of
  // drawing.
  int DrawText(const std::string& text, RECT* r, UINT format) {
    return win::DrawText(m_hDC, text, r, format);
  }
  BOOL TextOut(int x, int y, const std::string& text) { return win::TextOut(m_hDC, x, y, text); }
  SIZE GetTextExtent(const std::string& text) {
    // Starts as zero by zero, which is what the caller gets if measuring fails, as the call's
    // result is not passed on.
    SIZE s{};
    win::GetTextExtentPoint32(m_hDC, text, &s);
    return s;
  }
  BOOL MoveTo(int x, int y) { return win::MoveToEx(m_hDC, x, y, nullptr); }
  // The end point itself is not drawn: from (0, 0) to (10, 0) the pixels 0 to 9 are set.
  BOOL LineTo(int x, int y) { return win::LineTo(m_hDC, x, y); }
  // Draws the border with the current pen and fills with the current brush. The right and bottom
  // coordinates lie outside the figure, so a rectangle from 0 to 10 ends at pixel 9.
  BOOL Rectangle(const RECT& r) { return win::Rectangle(m_hDC, r.left, r.top, r.right, r.bottom); }
  BOOL BitBlt(int x, int y, int cx, int cy, CDC* src, int sx, int sy, DWORD rop) {
    // A null source is allowed for raster operations that read no source, such as PATCOPY or
    // BLACKNESS.
    return win::BitBlt(m_hDC, x, y, cx, cy, src ? src->m_hDC : nullptr, sx, sy, rop);
  }
  BOOL DrawEdge(RECT* r, UINT edge, UINT flags) { return win::DrawEdge(m_hDC, r, edge, flags); }
  // Drawn by inverting pixels, so a second call with the same rectangle removes it.
  BOOL DrawFocusRect(const RECT& r) { return win::DrawFocusRect(m_hDC, &r); }
  int SaveDC() { return win::SaveDC(m_hDC); }
  // Takes the value returned by SaveDC; -1 restores the most recent save.
  BOOL RestoreDC(int saved) { return win::RestoreDC(m_hDC, saved); }
  BOOL CreateCompatibleDC(CDC* other);
};
// Ties the painting of one WM_PAINT message to the object's lifetime, so it belongs on the stack
// of an OnPaint handler and nowhere else.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd);
  ~CPaintDC() override;
  // Its rcPaint bounds the area that needs painting, which lets a handler skip the rest.
  PAINTSTRUCT m_ps;

 private:
  HWND m_hwnd;
};
// For drawing outside WM_PAINT. It does not validate the update region, so it cannot stand in for
// CPaintDC in OnPaint.
class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* wnd);
  ~CClientDC() override;

 private:
  HWND m_hwnd;
};

// Dialogs and data exchange.
class CDataExchange {
 public:
  // The save flag sets the direction: TRUE copies from the controls to the variables, FALSE from
  // the variables to the controls.
  CDataExchange(CWnd* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
  CWnd* m_pDlgWnd;
  BOOL m_bSaveAndValidate;
  // The DDX functions return nothing, so the exchange object is what carries a failure back to the
  // code that started the exchange.
  bool m_failed = false;
};
// The DDX functions take the variable by reference because the same call both reads and writes it,
// depending on the direction held in dx.
void DDX_Text(CDataExchange* dx, int id, std::string& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
// An int and not a bool, since a three-state box has the values 0, 1 and 2, the last meaning
// indeterminate.
void DDX_Check(CDataExchange* dx, int id, int& value);
// Index of the checked button of the radio group that starts at id (-1: none).
void DDX_Radio(CDataExchange* dx, int id, int& value);
// Works with the zero-based selection index, where -1 stands for no selection.
void DDX_CBIndex(CDataExchange* dx, int id, int& value);
void DDX_LBIndex(CDataExchange* dx, int id, int& value);
void DDX_Slider(CDataExchange* dx, int id, int& value);
// Takes the control object itself by reference, so that object, normally a dialog member, must
// outlive its attachment to the window.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

// A dialog made either from a resource id or from a template in memory, and run either modally
// with DoModal or modelessly with Create. Its fields move to and from the controls through
// UpdateData and DoDataExchange.
class CDialog : public CWnd {
 public:
  // The template comes from the module that makes the dialog.
  explicit CDialog(UINT template_id = 0, CWnd* parent = nullptr, HINSTANCE instance = ThisModule());
  CDialog(const DialogTemplate* tmpl, CWnd* parent, HINSTANCE instance = ThisModule());
  // Does not return until the dialog has ended; the result is the value passed to EndDialog.
  virtual INT_PTR DoModal();
  using CWnd::Create;
  // Returns while the dialog is still open, so the object must live as long as its window. A
  // dialog held in a local variable would be destroyed at the end of the block.
  virtual BOOL Create(UINT template_id, CWnd* parent = nullptr);
  // The dialog closes after the current handler returns, so statements that follow the call still
  // run.
  void EndDialog(int result);
  // TRUE lets the system give the focus to the first control; return FALSE after setting the focus
  // by hand, or that choice is overridden.
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  // Escape also arrives as IDCANCEL, even if the dialog has no cancel button, so an override must
  // not assume a click.
  virtual void OnCancel();
  // One override serves both directions, so it should hold only DDX calls or test
  // m_bSaveAndValidate before doing work meant for one direction.
  virtual void DoDataExchange(CDataExchange* dx);
  // The default direction reads the controls and overwrites the member variables. After changing
  // members in code, pass FALSE first or the new values are lost.
  BOOL UpdateData(BOOL save = TRUE);
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
  BOOL PreTranslateMessage(MSG* msg) override;

  UINT m_nIDHelp = 0;

 protected:
  UINT m_nIDTemplate;
  // A raw pointer, and the class declares no destructor to free it, so the template's storage
  // belongs to someone else and has to stay valid until the window is made.
  const DialogTemplate* m_lpTemplate = nullptr;
  CWnd* m_pParentWnd;
  HINSTANCE m_hInstance;
  bool m_modal = false;
};

// Application object, frame, document and view.
class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  // Answers FALSE, which by the library's convention means not to enter the message loop; a
  // program overrides it to make its main window and return TRUE.
  virtual BOOL InitInstance() { return FALSE; }
  virtual int Run();
  // The code stays 0 unless a derived class or the run of the application changes m_exit_code.
  virtual int ExitInstance() { return m_exit_code; }
  virtual BOOL PreTranslateMessage(MSG* msg);
  // Each call needs a matching EndWaitCursor, on early returns as well.
  void BeginWaitCursor() { win::BeginWaitCursor(); }
  void EndWaitCursor() { win::EndWaitCursor(); }
  CWnd* m_pMainWnd = nullptr;

 protected:
  int m_exit_code = 0;
};
CWinApp* AfxGetApp();
// Offers a message to the objects of its window and of that window's parents, innermost first,
// as a message loop does before dispatching; true when one of them took it.
BOOL WalkPreTranslateTree(MSG* msg);
CWnd* AfxGetMainWnd();

// Declared ahead because the document stores view pointers while the view class, defined further
// down, refers back to the document.
class CView;
// Keeps the list of views that show it. The destructor does not clear the document pointer held by
// a view, so views should be detached or destroyed before their document.
class CDocument {
 public:
  virtual ~CDocument() = default;
  void AddView(CView* view);
  void RemoveView(CView* view);
  // Returns the live list, not a copy: adding or removing a view while looping over it invalidates
  // the iterators.
  const std::vector<CView*>& Views() const { return m_views; }
  // Tells every view but the sender what changed (a numbered hint and an optional object).
  void UpdateAllViews(CView* sender, LPARAM hint = 0, void* object = nullptr);
  // Only stores the flag. The default argument marks the document as changed, so code that has
  // just saved it must pass FALSE.
  void SetModifiedFlag(BOOL modified = TRUE) { m_modified = modified; }
  BOOL IsModified() const { return m_modified; }
  // Stores the text only; a frame's caption has to be set separately.
  void SetTitle(const std::string& title) { m_title = title; }
  const std::string& GetTitle() const { return m_title; }

 private:
  std::vector<CView*> m_views;
  BOOL m_modified = FALSE;
  std::string m_title;
};

class CView : public CWnd {
 public:
  ~CView() override;
  CDocument* GetDocument() const { return m_pDocument; }
  void SetDocument(CDocument* doc);
  // The sender, hint and object may be null or zero, as OnInitialUpdate passes them, so an
  // override has to treat that combination as a full refresh and not use the object untested.
  virtual void OnUpdate(CView* sender, LPARAM hint, void* object);
  virtual void OnInitialUpdate() { OnUpdate(nullptr, 0, nullptr); }
  virtual void OnDraw(CDC* dc) { (void)dc; }
  void OnPaint() override;

 protected:
  CDocument* m_pDocument = nullptr;
};

// Arranges two bars and one view inside a window. The default rectangle gives edges, not a size:
// 740 - 100 by 580 - 100 makes a 640 by 480 frame.
class CFrameWnd : public CWnd {
 public:
  using CWnd::Create;
  // A top-level frame of the layer's frame class when class_name is null.
  BOOL Create(const char* class_name, const char* title, DWORD style = WS_OVERLAPPEDWINDOW,
              const RECT& rect = RECT{100, 100, 740, 580}, CWnd* parent = nullptr,
              HMENU menu = nullptr);
  // Lays the status bar along the bottom and the tool bar along the top; the view gets the rest.
  virtual void RecalcLayout();
  // This setter and the next two only store what they are given. If the frame already has its
  // size, call RecalcLayout afterwards to place the new part.
  void SetStatusBar(HWND bar) { m_status = bar; }
  void SetToolBar(HWND bar) { m_tool = bar; }
  void SetView(CWnd* view) { m_view = view; }
  void OnSize(UINT type, int cx, int cy) override;
  void OnClose() override;
  void PostNcDestroy() override;

 protected:
  HWND m_status = nullptr;
  HWND m_tool = nullptr;
  CWnd* m_view = nullptr;
};

// Control wrappers.
class CStatic : public CWnd {
 public:
  // Returns the bitmap shown before, which the caller must deal with; the control needs the
  // SS_BITMAP style to show the new one.
  HBITMAP SetBitmap(HBITMAP bmp) {
    return reinterpret_cast<HBITMAP>(
        SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bmp)));
  }
  // Draws nothing here, so an owner-drawn control stays blank until a derived class overrides
  // this.
  virtual void DrawItem(DRAWITEMSTRUCT*) {}
  BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

class CButton : public CWnd {
 public:
  int GetCheck() const { return int(SendMessage(BM_GETCHECK)); }
  void SetCheck(int check) { SendMessage(BM_SETCHECK, WPARAM(check)); }
  // A set of bits, to be tested with a mask. A checked button that is also held down gives 1 + 4 =
  // 5, which equals neither BST_CHECKED nor BST_PUSHED.
  UINT GetState() const { return UINT(SendMessage(BM_GETSTATE)); }
  // Changes only the pushed look; no click is reported to the parent.
  void SetState(BOOL pushed) { SendMessage(BM_SETSTATE, WPARAM(pushed)); }
  HBITMAP SetBitmap(HBITMAP bmp) {
    return reinterpret_cast<HBITMAP>(
        SendMessage(BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bmp)));
  }
  virtual void DrawItem(DRAWITEMSTRUCT*) {}
  BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

class CEdit : public CWnd {
 public:
  // SetSel(0, -1) selects the whole text, and a start of -1 removes the selection.
  void SetSel(int start, int end) { SendMessage(EM_SETSEL, WPARAM(start), LPARAM(end)); }
  void GetSel(int& start, int& end) const {
    DWORD s = 0, e = 0;
    // Passes two 32-bit variables because the message's return value packs both positions into 16
    // bits each, too little for text beyond 65535 characters.
    SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    start = int(s), end = int(e);
  }
  // Limits what the user can type or paste, not text set by the program.
  void LimitText(int n) { SendMessage(EM_LIMITTEXT, WPARAM(n)); }
  void SetReadOnly(BOOL ro = TRUE) { SendMessage(EM_SETREADONLY, WPARAM(ro)); }
  // With nothing selected the text is inserted at the caret, so SetSel at the end followed by this
  // call appends. The zero argument makes the change impossible to undo.
  void ReplaceSel(const char* text) {
    SendMessage(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
  }
};

class CListBox : public CWnd {
 public:
  // Returns the item's index, or a negative value on failure. A sorted list may place the string
  // anywhere, so pass this index to SetItemData and do not assume the last position.
  int AddString(const char* s) {
    return int(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)));
  }
  // Ignores the sort order, and an index of -1 appends.
  int InsertString(int i, const char* s) {
    return int(SendMessage(LB_INSERTSTRING, WPARAM(i), reinterpret_cast<LPARAM>(s)));
  }
  // Items after the deleted one move down by one, so delete several from the highest index to the
  // lowest.
  int DeleteString(int i) { return int(SendMessage(LB_DELETESTRING, WPARAM(i))); }
  void ResetContent() { SendMessage(LB_RESETCONTENT); }
  int GetCount() const { return int(SendMessage(LB_GETCOUNT)); }
  int GetCurSel() const { return int(SendMessage(LB_GETCURSEL)); }
  int SetCurSel(int i) { return int(SendMessage(LB_SETCURSEL, WPARAM(i))); }
  int GetSel(int i) const { return int(SendMessage(LB_GETSEL, WPARAM(i))); }
  int SetSel(int i, BOOL select = TRUE) {
    // The message takes the flag first and the index second, the reverse of this method's order.
    // An index of -1 applies to every item of a multiple-selection list.
    return int(SendMessage(LB_SETSEL, WPARAM(select), LPARAM(i)));
  }
  int GetSelCount() const { return int(SendMessage(LB_GETSELCOUNT)); }
  // The array must have room for max indexes; the return value tells how many were filled in.
  int GetSelItems(int max, int* out) const {
    return int(SendMessage(LB_GETSELITEMS, WPARAM(max), reinterpret_cast<LPARAM>(out)));
  }
  std::string GetText(int i) const;
  // An invalid index yields -1 cast to an unsigned value, which looks the same as stored data with
  // all bits set.
  uintptr_t GetItemData(int i) const { return uintptr_t(SendMessage(LB_GETITEMDATA, WPARAM(i))); }
  int SetItemData(int i, uintptr_t d) {
    return int(SendMessage(LB_SETITEMDATA, WPARAM(i), LPARAM(d)));
  }
  // Matches the beginning of an item without regard to case, starting after the given index and
  // wrapping round; -1 searches from the top.
  int FindString(int after, const char* s) const {
    return int(SendMessage(LB_FINDSTRING, WPARAM(after), reinterpret_cast<LPARAM>(s)));
  }
  int GetItemRect(int i, RECT* r) const {
    return int(SendMessage(LB_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(r)));
  }
  int GetTopIndex() const { return int(SendMessage(LB_GETTOPINDEX)); }
  virtual void DrawItem(DRAWITEMSTRUCT*) {}
  virtual void MeasureItem(MEASUREITEMSTRUCT*) {}
  BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

class CComboBox : public CWnd {
 public:
  int AddString(const char* s) {
    return int(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)));
  }
  int InsertString(int i, const char* s) {
    return int(SendMessage(CB_INSERTSTRING, WPARAM(i), reinterpret_cast<LPARAM>(s)));
  }
  int DeleteString(int i) { return int(SendMessage(CB_DELETESTRING, WPARAM(i))); }
  void ResetContent() { SendMessage(CB_RESETCONTENT); }
  int GetCount() const { return int(SendMessage(CB_GETCOUNT)); }
  int GetCurSel() const { return int(SendMessage(CB_GETCURSEL)); }
  // Sends no CBN_SELCHANGE to the parent, so the caller must run the matching update itself. An
  // index of -1 clears the selection.
  int SetCurSel(int i) { return int(SendMessage(CB_SETCURSEL, WPARAM(i))); }
  std::string GetLBText(int i) const;
  uintptr_t GetItemData(int i) const { return uintptr_t(SendMessage(CB_GETITEMDATA, WPARAM(i))); }
  int SetItemData(int i, uintptr_t d) {
    return int(SendMessage(CB_SETITEMDATA, WPARAM(i), LPARAM(d)));
  }
  // Compares the whole string, so "10" does not find "100" as a prefix search would.
  int FindStringExact(int after, const char* s) const {
    return int(SendMessage(CB_FINDSTRINGEXACT, WPARAM(after), reinterpret_cast<LPARAM>(s)));
  }
  void ShowDropDown(BOOL show = TRUE) { SendMessage(CB_SHOWDROPDOWN, WPARAM(show)); }
  BOOL GetDroppedState() const { return BOOL(SendMessage(CB_GETDROPPEDSTATE)); }
  virtual void DrawItem(DRAWITEMSTRUCT*) {}
  virtual void MeasureItem(MEASUREITEMSTRUCT*) {}
  BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

class CScrollBar : public CWnd {
 public:
  int SetScrollPos(int pos, BOOL redraw = TRUE) {
    return win::SetScrollPos(m_hWnd, SB_CTL, pos, redraw);
  }
  int GetScrollPos() const { return win::GetScrollPos(m_hWnd, SB_CTL); }
  void SetScrollRange(int min, int max, BOOL redraw = TRUE) {
    win::SetScrollRange(m_hWnd, SB_CTL, min, max, redraw);
  }
  BOOL SetScrollInfo(SCROLLINFO* info, BOOL redraw = TRUE) {
    // The call returns the thumb position, where 0 is a valid result, so the test is for not
    // negative instead of nonzero.
    return win::SetScrollInfo(m_hWnd, SB_CTL, info, redraw) >= 0;
  }
  // The caller fills in cbSize and fMask first; they decide which fields are returned.
  BOOL GetScrollInfo(SCROLLINFO* info) { return win::GetScrollInfo(m_hWnd, SB_CTL, info); }
};

class CSliderCtrl : public CWnd {
 public:
  void SetRange(int min, int max, BOOL redraw = FALSE) {
    // Both limits share one parameter with 16 bits each, so larger values lose their upper part:
    // 70000 would arrive as 70000 - 65536 = 4464.
    SendMessage(TBM_SETRANGE, WPARAM(redraw), MAKELPARAM(unsigned(min), unsigned(max)));
  }
  int GetRangeMin() const { return int(SendMessage(TBM_GETRANGEMIN)); }
  int GetRangeMax() const { return int(SendMessage(TBM_GETRANGEMAX)); }
  int GetPos() const { return int(SendMessage(TBM_GETPOS)); }
  void SetPos(int pos) { SendMessage(TBM_SETPOS, TRUE, LPARAM(pos)); }
  void SetTicFreq(int f) { SendMessage(TBM_SETTICFREQ, WPARAM(f)); }
  int SetPageSize(int s) { return int(SendMessage(TBM_SETPAGESIZE, 0, LPARAM(s))); }
  int SetLineSize(int s) { return int(SendMessage(TBM_SETLINESIZE, 0, LPARAM(s))); }
};

class CProgressCtrl : public CWnd {
 public:
  void SetRange(short lo, short hi) {
    SendMessage(PBM_SETRANGE, 0, MAKELPARAM(unsigned(lo), unsigned(hi)));
  }
  // Gives each limit a full parameter, for ranges that do not fit the 16-bit form above.
  void SetRange32(int lo, int hi) { SendMessage(PBM_SETRANGE32, WPARAM(lo), LPARAM(hi)); }
  int SetPos(int pos) { return int(SendMessage(PBM_SETPOS, WPARAM(pos))); }
  int GetPos() const { return int(SendMessage(PBM_GETPOS)); }
  int SetStep(int step) { return int(SendMessage(PBM_SETSTEP, WPARAM(step))); }
  // Adds the step set by SetStep and starts again from the minimum when the maximum is passed.
  int StepIt() { return int(SendMessage(PBM_STEPIT)); }
};

class CSpinButtonCtrl : public CWnd {
 public:
  // A lower limit greater than the upper one reverses the arrows' direction.
  void SetRange32(int lo, int hi) { SendMessage(UDM_SETRANGE32, WPARAM(lo), LPARAM(hi)); }
  int SetPos32(int pos) { return int(SendMessage(UDM_SETPOS32, 0, LPARAM(pos))); }
  int GetPos32() const { return int(SendMessage(UDM_GETPOS32)); }
  void SetBuddy(CWnd* buddy) {
    // A null buddy detaches the present one. The handle is read now, so the buddy's window must
    // already exist.
    SendMessage(UDM_SETBUDDY, reinterpret_cast<WPARAM>(buddy ? buddy->m_hWnd : nullptr));
  }
};

class CTabCtrl : public CWnd {
 public:
  int InsertItem(int index, const char* text, LPARAM param = 0);
  int GetCurSel() const { return int(SendMessage(TCM_GETCURSEL)); }
  // Sends no TCN_SELCHANGE, so the code that calls this must also switch the visible page.
  int SetCurSel(int i) { return int(SendMessage(TCM_SETCURSEL, WPARAM(i))); }
  int GetItemCount() const { return int(SendMessage(TCM_GETITEMCOUNT)); }
  BOOL DeleteAllItems() { return BOOL(SendMessage(TCM_DELETEALLITEMS)); }
  LPARAM GetItemData(int i) const;
  BOOL GetItemRect(int i, RECT* r) const {
    return BOOL(SendMessage(TCM_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(r)));
  }
  // Changes the rectangle in place: TRUE turns a display area into the window size it needs, FALSE
  // turns a window rectangle into the area left for the page.
  void AdjustRect(BOOL larger, RECT* r) {
    SendMessage(TCM_ADJUSTRECT, WPARAM(larger), reinterpret_cast<LPARAM>(r));
  }
};

class CTreeCtrl : public CWnd {
 public:
  HTREEITEM InsertItem(const char* text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
  // Removes the item's whole subtree too, so handles kept for its children become invalid.
  BOOL DeleteItem(HTREEITEM item) {
    return BOOL(SendMessage(TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item)));
  }
  BOOL DeleteAllItems() { return DeleteItem(TVI_ROOT); }
  // The relation getters below go through this one message; a null result means there is no such
  // item, which is how a walk over siblings ends.
  HTREEITEM GetNextItem(HTREEITEM item, UINT code) const {
    return reinterpret_cast<HTREEITEM>(
        SendMessage(TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
  }
  HTREEITEM GetRootItem() const { return GetNextItem(nullptr, TVGN_ROOT); }
  HTREEITEM GetChildItem(HTREEITEM item) const { return GetNextItem(item, TVGN_CHILD); }
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const { return GetNextItem(item, TVGN_NEXT); }
  HTREEITEM GetParentItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PARENT); }
  HTREEITEM GetSelectedItem() const { return GetNextItem(nullptr, TVGN_CARET); }
  BOOL SelectItem(HTREEITEM item) {
    return BOOL(SendMessage(TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)));
  }
  // Only highlights the item during a drag and leaves the selection alone; pass null to remove the
  // highlight when the drag ends.
  BOOL SelectDropTarget(HTREEITEM item) {
    return BOOL(SendMessage(TVM_SELECTITEM, TVGN_DROPHILITE, reinterpret_cast<LPARAM>(item)));
  }
  BOOL Expand(HTREEITEM item, UINT code) {
    return BOOL(SendMessage(TVM_EXPAND, code, reinterpret_cast<LPARAM>(item)));
  }
  BOOL EnsureVisible(HTREEITEM item) {
    return BOOL(SendMessage(TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(item)));
  }
  std::string GetItemText(HTREEITEM item) const;
  BOOL SetItemText(HTREEITEM item, const char* text);
  uintptr_t GetItemData(HTREEITEM item) const;
  BOOL SetItemData(HTREEITEM item, uintptr_t data);
  // The point is in the tree's client coordinates, so a screen position has to be converted first.
  HTREEITEM HitTest(POINT pt, UINT* flags = nullptr) const;
  UINT GetCount() const { return UINT(SendMessage(TVM_GETCOUNT)); }
};

class CStatusBarCtrl : public CWnd {
 public:
  // Each edge is the right end of a part in client coordinates, not a width, and -1 runs to the
  // border: {100, 250, -1} makes parts of 100 and 150 pixels and one for the rest.
  BOOL SetParts(int count, const int* edges) {
    return BOOL(SendMessage(SB_SETPARTS, WPARAM(count), reinterpret_cast<LPARAM>(edges)));
  }
  BOOL SetText(const char* text, int part, int type = 0) {
    // The part index sits in the low byte and the drawing type in the bits above it, so part 2
    // with type 0x100 is sent as 0x102.
    return BOOL(SendMessage(SB_SETTEXT, WPARAM(part | type), reinterpret_cast<LPARAM>(text)));
  }
};

}  // namespace win::mfc
