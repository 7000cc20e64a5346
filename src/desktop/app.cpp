#include "desktop/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "app/live_calls.h"
#include "base/sniff.h"
#include "base/text.h"
#include "desktop/pool.h"
#include "desktop/runtime_script.h"

namespace desktop {
namespace {

// Request bodies beyond this are cut; the handler refuses anything over its
// limit, so it only needs to see that the body was longer.
constexpr std::size_t kBodyCut = app::kMaxBridgeBody + 1;
constexpr gsize kReadChunk = 16384;

base::Error gError(std::string_view what, GError* err) {
  std::string text(what);
  if (err != nullptr) {
    text += "：";
    text += err->message;
    g_error_free(err);
  }
  return base::Error::New(text);
}

}  // namespace

// What the callbacks WebKit keeps hold of point to, instead of the Impl
// itself. WebKit decides how long its objects live: the web context with the
// scheme handler on it, and a request whose body is still being read, may
// outlast the App, and a page left running calls the bridge on its own timers.
// Whatever reaches them after the App ended finds impl empty (and the
// registry of calls still there) rather than freed memory.
struct Anchor {
  App::Impl* impl = nullptr;  // read and cleared on the UI thread only
  // Requests in flight. They belong to the page shown now: when it is
  // replaced (reload, navigation) or its process dies, nobody will read
  // their answers, so they are ended.
  app::LiveCalls calls;
};

struct App::Impl : Page {
  Options opts;
  GtkApplication* gapp = nullptr;
  bool remote = false;

  std::mutex serveMu;
  std::shared_ptr<const Serve> serve;

  std::optional<WindowOptions> windowOpts;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;

  WorkerPool pool;
  std::shared_ptr<Anchor> anchor = std::make_shared<Anchor>();

  std::mutex quitMu;
  std::vector<GSource*> quits;  // delayed ends of the loop, removed when it ends

  void dropQuits() {
    std::lock_guard<std::mutex> lock(quitMu);
    for (GSource* s : quits) {
      g_source_destroy(s);
      g_source_unref(s);
    }
    quits.clear();
  }

  explicit Impl(Options o) : opts(std::move(o)), pool(opts.maxWorkers) { anchor->impl = this; }
  ~Impl() override {
    closeWindow();
    anchor->impl = nullptr;
    pool.Join();
    dropQuits();
    if (view != nullptr) g_object_unref(view);
    if (webContext != nullptr) g_object_unref(webContext);
    if (gapp != nullptr) {
      g_signal_handlers_disconnect_by_data(gapp, this);
      g_object_unref(gapp);
    }
  }

  // The page ends with the application: GTK keeps a toplevel window (and the
  // web view in it, whose page goes on running its timers and calling the
  // bridge) until it is destroyed, whether or not the App is still there.
  void closeWindow() {
    if (view != nullptr) {
      g_signal_handlers_disconnect_by_data(view, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
    }
    if (window != nullptr) {
      GtkWidget* w = window;
      window = nullptr;
      gtk_widget_destroy(w);
    }
  }

  std::shared_ptr<const Serve> currentServe() {
    std::lock_guard<std::mutex> lock(serveMu);
    return serve;
  }

  void endRequests() { anchor->calls.CancelAll(); }

  // ---- Page ----
  void Evaluate(const std::string& script, std::function<void(base::Error, std::string)> done) override;
  void SavePNG(const std::string& path, std::function<void(base::Error)> done) override;

  void buildWindow();
};

namespace {

// One request of the web view, from the scheme callback to its answer.
struct Exchange {
  // Outlives call, which unregisters itself from the anchor's registry.
  std::shared_ptr<Anchor> anchor;
  WebKitURISchemeRequest* req = nullptr;
  GInputStream* body = nullptr;
  app::BridgeRequest request;
  app::BridgeResponse response;
  // Registered when WebKit hands the request over, before its body is read,
  // so a page replaced meanwhile ends it too.
  std::unique_ptr<app::LiveCalls::Call> call;

  ~Exchange() {
    if (body != nullptr) g_object_unref(body);
    if (req != nullptr) g_object_unref(req);
  }
};

void respond(WebKitURISchemeRequest* req, const app::BridgeResponse& resp) {
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(resp.status),
                                        soup_status_get_phrase(static_cast<guint>(resp.status)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string type;
  for (const auto& [name, value] : resp.headers) {
    if (base::AsciiLower(name) == "content-type") type = value;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (type.empty() && !resp.body.empty()) {
    // The handler names the type of every answer it makes; should one come
    // without, say what the bytes are rather than leave it to the web view.
    type = base::SniffContentType(resp.body);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
  }
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(out, type.c_str());
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, out);
  g_object_unref(out);
}

gboolean finishOnUI(gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  respond(ex->req, ex->response);
  delete ex;
  return G_SOURCE_REMOVE;
}

void refuse(WebKitURISchemeRequest* req, const char* why) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, why);
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

void dispatch(Exchange* ex) {
  App::Impl* impl = ex->anchor->impl;
  if (impl == nullptr) {
    // The body came in after the window had ended.
    refuse(ex->req, "the window is closed");
    delete ex;
    return;
  }
  auto serve = impl->currentServe();
  bool queued = impl->pool.Submit([ex, serve] {
    try {
      if (serve && *serve) {
        ex->response = (*serve)(ex->call->Context(), ex->request);
      } else {
        ex->response = app::BridgeResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
      }
    } catch (const std::exception&) {
      ex->response = app::BridgeResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal error\n"};
    }
    // Back to the GTK thread: WebKit objects are touched only there.
    g_idle_add_full(G_PRIORITY_DEFAULT, finishOnUI, ex, nullptr);
  });
  if (!queued) {
    refuse(ex->req, "the window is closing");
    delete ex;
  }
}

void onBodyRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ex = static_cast<Exchange*>(data);
  GError* err = nullptr;
  GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &err);
  if (chunk == nullptr) {
    webkit_uri_scheme_request_finish_error(ex->req, err);
    g_error_free(err);
    delete ex;
    return;
  }
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  if (size > 0) ex->request.body.append(bytes, size);
  g_bytes_unref(chunk);
  if (size == 0 || ex->request.body.size() >= kBodyCut) {
    if (ex->request.body.size() > kBodyCut) ex->request.body.resize(kBodyCut);
    dispatch(ex);
    return;
  }
  g_input_stream_read_bytes_async(ex->body, kReadChunk, G_PRIORITY_DEFAULT, nullptr, onBodyRead, ex);
}

void collectHeader(const char* name, const char* value, gpointer data) {
  static_cast<app::HeaderList*>(data)->emplace_back(name, value);
}

void onSchemeRequest(WebKitURISchemeRequest* req, gpointer data) {
  const std::shared_ptr<Anchor>& anchor = *static_cast<std::shared_ptr<Anchor>*>(data);
  if (anchor->impl == nullptr) {
    refuse(req, "the window is closed");
    return;
  }
  GError* err = nullptr;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_ENCODED, &err);
  if (uri == nullptr) {
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  if (g_uri_get_port(uri) > 0) host += ":" + std::to_string(g_uri_get_port(uri));
  std::string path = g_uri_get_path(uri) != nullptr ? g_uri_get_path(uri) : "";
  if (path.empty()) path = "/";
  const char* query = g_uri_get_query(uri);
  std::string target = path + (query != nullptr ? std::string("?") + query : std::string());
  g_uri_unref(uri);

  const char* method = webkit_uri_scheme_request_get_http_method(req);

  if (path == kRuntimeScriptPath) {
    // The window's own script, independent of the bridge and its token.
    app::BridgeResponse resp{200,
                             {{"Content-Type", "text/javascript; charset=utf-8"},
                              {"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"}},
                             std::string(kRuntimeScript)};
    if (method != nullptr && std::strcmp(method, "HEAD") == 0) resp.body.clear();
    respond(req, resp);
    return;
  }

  auto* ex = new Exchange;
  ex->anchor = anchor;
  ex->call = anchor->calls.Begin();
  ex->req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  ex->request.method = method != nullptr ? method : "GET";
  ex->request.target = std::move(target);
  // The scheme carries no Host header: the address's host stands in for it.
  ex->request.host = std::move(host);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req))
    soup_message_headers_foreach(headers, collectHeader, &ex->request.headers);
  ex->body = webkit_uri_scheme_request_get_http_body(req);
  if (ex->body == nullptr) {
    dispatch(ex);
    return;
  }
  // Read on the GTK thread without blocking it; the operation runs once the body is in.
  g_input_stream_read_bytes_async(ex->body, kReadChunk, G_PRIORITY_DEFAULT, nullptr, onBodyRead, ex);
}

bool insideApp(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  return uri.starts_with(prefix);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* impl = static_cast<App::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw != nullptr ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && insideApp(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The window never leaves its pages: a link the user followed to the
  // outside opens in the browser instead.
  std::string scheme = base::AsciiLower(uri.substr(0, uri.find(':')));
  if (!insideApp(uri) && webkit_navigation_action_is_user_gesture(action) &&
      (scheme == "https" || scheme == "http" || scheme == "mailto") && impl->opts.openURL) {
    // A browser that fails to start leaves the click without effect; the
    // window has no place to say so and stays as it was.
    (void)impl->opts.openURL(uri);
  }
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // Once a new document is committed the previous page is gone, with every
  // call it was waiting for; the new page's own requests all come later.
  // (Until then a navigation may still fail and leave the old page up.)
  if (event == WEBKIT_LOAD_COMMITTED) impl->endRequests();
  if (event == WEBKIT_LOAD_FINISHED && impl->opts.loaded) impl->opts.loaded(*impl);
}

void onDragMessage(WebKitUserContentManager*, gpointer, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (impl->window == nullptr) return;
  GdkWindow* gdkWindow = gtk_widget_get_window(impl->window);
  if (gdkWindow == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdkWindow));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl->window), 1, x, y, GDK_CURRENT_TIME);
}

void onMaximizeMessage(WebKitUserContentManager*, gpointer, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (impl->window == nullptr) return;
  if (gtk_window_is_maximized(GTK_WINDOW(impl->window)))
    gtk_window_unmaximize(GTK_WINDOW(impl->window));
  else
    gtk_window_maximize(GTK_WINDOW(impl->window));
}

gboolean onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // The page is gone with its process: nothing will read its calls' answers.
  static_cast<App::Impl*>(data)->endRequests();
  // A crashed page comes back instead of leaving an empty window.
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) webkit_web_view_reload(view);
  return FALSE;
}

void dropAnchor(gpointer data) { delete static_cast<std::shared_ptr<Anchor>*>(data); }

// The user closed the window (or the application ended): GTK frees it.
void onWindowDestroyed(GtkWidget*, gpointer data) { static_cast<App::Impl*>(data)->window = nullptr; }

void onActivate(GtkApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (impl->window != nullptr) {
    // A second launch: bring the existing window forward.
    gtk_window_deiconify(GTK_WINDOW(impl->window));
    gtk_widget_show(impl->window);
    gtk_window_present(GTK_WINDOW(impl->window));
    return;
  }
  impl->buildWindow();
}

void onShutdown(GApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  impl->closeWindow();
  impl->endRequests();
  if (impl->opts.shutdown) impl->opts.shutdown();
}

// A polite stop from the session or the terminal ends the window the same
// way closing it does, so the Service is closed and the data directory released.
gboolean onStopSignal(gpointer data) {
  g_application_quit(static_cast<GApplication*>(data));
  return G_SOURCE_CONTINUE;
}

gboolean quitLater(gpointer data) {
  g_application_quit(static_cast<GApplication*>(data));
  return G_SOURCE_REMOVE;
}

gboolean quitOnUI(gpointer data) {
  auto* gapp = static_cast<GApplication*>(data);
  g_application_quit(gapp);
  g_object_unref(gapp);
  return G_SOURCE_REMOVE;
}

}  // namespace

void App::Impl::buildWindow() {
  if (!windowOpts) return;
  const WindowOptions& w = *windowOpts;

  std::string dataDir = opts.webDataDir;
  std::string cacheDir = dataDir.empty() ? std::string() : dataDir + "/cache";
  WebKitWebsiteDataManager* data =
      dataDir.empty() ? webkit_website_data_manager_new_ephemeral()
                      : webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                        "base-cache-directory", cacheDir.c_str(), nullptr);
  webContext = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(webContext, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(webContext),
                                                        std::string(kScheme).c_str());
  webkit_web_context_register_uri_scheme(webContext, std::string(kScheme).c_str(), onSchemeRequest,
                                         new std::shared_ptr<Anchor>(anchor), dropAnchor);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::korvelDrag", G_CALLBACK(onDragMessage), this);
  g_signal_connect(content, "script-message-received::korvelMaximize", G_CALLBACK(onMaximizeMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "korvelDrag");
  webkit_user_content_manager_register_script_message_handler(content, "korvelMaximize");

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_ref_sink(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are drawn on the CPU: a few flat screens whose parts change
  // now and then gain nothing from GL compositing, which costs the web
  // process tens of megabytes of GL state and its start a GL set-up.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GdkRGBA bg{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0, w.background.a / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), this);

  window = gtk_application_window_new(gapp);
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroyed), this);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry limits{};
  limits.min_width = w.minWidth;
  limits.min_height = w.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: rgba(" + std::to_string(w.background.r) + "," +
                     std::to_string(w.background.g) + "," + std::to_string(w.background.b) + "," +
                     std::to_string(w.background.a / 255.0) + "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  std::string start = std::string(kOrigin) + (w.startPath.empty() ? "/" : w.startPath);
  webkit_web_view_load_uri(view, start.c_str());
}

namespace {

struct EvalCall {
  std::function<void(base::Error, std::string)> done;
};

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (value == nullptr) {
    call->done(gError("page script failed", err), "");
    return;
  }
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  call->done({}, json);
}

struct SnapshotCall {
  std::string path;
  std::function<void(base::Error)> done;
};

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (surface == nullptr) {
    call->done(gError("snapshot failed", err));
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, call->path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    call->done(base::Error::New(std::string("writing ") + call->path + ": " + cairo_status_to_string(status)));
    return;
  }
  call->done({});
}

}  // namespace

void App::Impl::Evaluate(const std::string& script, std::function<void(base::Error, std::string)> done) {
  if (view == nullptr || window == nullptr) {
    done(base::Error::New("no page"), "");
    return;
  }
  webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 onEvaluated, new EvalCall{std::move(done)});
}

void App::Impl::SavePNG(const std::string& path, std::function<void(base::Error)> done) {
  if (view == nullptr || window == nullptr) {
    done(base::Error::New("no page"));
    return;
  }
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               onSnapshot, new SnapshotCall{path, std::move(done)});
}

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

base::Error App::Create(Options options, std::unique_ptr<App>& out) {
  if (options.appId.empty() || !g_application_id_is_valid(options.appId.c_str()))
    return base::Error::New("invalid application id \"" + options.appId + "\"");
  // The window's class is the application id, as are the desktop entry's and
  // the icon's names: the desktop then shows this window with that entry's
  // name and icon. GTK takes the window's instance name from the program name.
  if (g_get_prgname() == nullptr || options.appId != g_get_prgname()) g_set_prgname(options.appId.c_str());
  if (!DisplayAvailable()) return base::Error::New("cannot open the display");
  // GTK derives a capitalised class when it starts; windows made from now on carry the id itself.
  gdk_set_program_class(options.appId.c_str());
  gtk_window_set_default_icon_name(options.appId.c_str());
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->opts.name.empty()) g_set_application_name(impl->opts.name.c_str());
  impl->gapp = gtk_application_new(impl->opts.appId.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl->gapp, "activate", G_CALLBACK(onActivate), impl.get());
  g_signal_connect(impl->gapp, "shutdown", G_CALLBACK(onShutdown), impl.get());
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(impl->gapp), nullptr, &err))
    return gError("cannot register the application", err);
  if (g_application_get_is_remote(G_APPLICATION(impl->gapp))) {
    impl->remote = true;
    // Asks the first instance to show its window; returns at once here.
    g_application_run(G_APPLICATION(impl->gapp), 0, nullptr);
  }
  out.reset(new App(std::move(impl)));
  return {};
}

bool App::Remote() const { return impl_->remote; }

void App::SetHandler(Serve serve) {
  auto next = std::make_shared<const Serve>(std::move(serve));
  std::lock_guard<std::mutex> lock(impl_->serveMu);
  impl_->serve = std::move(next);
}

void App::SetWindow(WindowOptions window) { impl_->windowOpts = std::move(window); }

base::Error App::Run() {
  if (impl_->remote) return {};
  guint sigint = g_unix_signal_add(SIGINT, onStopSignal, impl_->gapp);
  guint sigterm = g_unix_signal_add(SIGTERM, onStopSignal, impl_->gapp);
  int status = g_application_run(G_APPLICATION(impl_->gapp), 0, nullptr);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  impl_->endRequests();
  impl_->pool.Join();
  impl_->dropQuits();
  // Answers the workers handed back after the loop ended are still queued;
  // finish them now, while everything they point to is alive.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (status != 0) return base::Error::New("the window ended with status " + std::to_string(status));
  return {};
}

void App::Quit() {
  g_idle_add_full(G_PRIORITY_DEFAULT, quitOnUI, g_object_ref(impl_->gapp), nullptr);
}

void App::QuitAfter(std::chrono::steady_clock::duration delay) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(ms, 0)));
  g_source_set_callback(source, quitLater, g_object_ref(impl_->gapp), g_object_unref);
  std::lock_guard<std::mutex> lock(impl_->quitMu);
  g_source_attach(source, nullptr);
  impl_->quits.push_back(source);
}

// ---- free functions ----

bool DisplayAvailable() {
  static const bool available = [] {
    bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
    // GTK switched the process to the user's locale. Numbers the program
    // reads and writes (amounts, rates, JSON) keep the "." decimal point
    // whatever the user's language uses.
    std::setlocale(LC_NUMERIC, "C");
    return ok;
  }();
  return available;
}

void ShowError(const std::string& caption, const std::string& text) {
  if (!DisplayAvailable()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

base::Error OpenURL(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return gError("无法打开链接", err);
  return {};
}

}  // namespace desktop
