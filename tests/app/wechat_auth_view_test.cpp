/*
 * Checks the WeChat sign-in view at three levels: which addresses are accepted, how a logical
 * offset becomes a physical one, and how the view window is created, placed, reused and closed.
 * The window tests get their address from open_wechat_auth_webview, because
 * show_wechat_auth_webview takes the checked form and not plain text. Slots are given in logical
 * pixels from main's client area, while the results are compared in physical pixels. Failures are
 * planted on a window with set_fault, and a test clears them with nullopt before it needs that
 * call to work again.
 */
#include "app/wechat_auth_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

constexpr std::string_view kQr = "https://open.weixin.qq.com/connect/qrconnect";
// Percent-encoded as a query value is expected to be: the colon is %3A and each slash %2F. The
// tests also pass a callback with no encoding, and that is accepted as well.
constexpr std::string_view kSiteCallback = "https%3A%2F%2Fkestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback";
// The refusal texts are compared whole, so one changed character fails the address table. The
// first three concern the page's own address, the other three the callback inside it.
constexpr std::string_view kMalformed = "微信授权地址格式无效";
constexpr std::string_view kNotAllowed = "微信授权地址不在允许范围内";
constexpr std::string_view kMissing = "微信授权地址缺少必要参数";
constexpr std::string_view kNoCallback = "微信授权地址缺少回调地址";
constexpr std::string_view kCallbackMalformed = "微信回调地址格式无效";
constexpr std::string_view kCallbackNotAllowed = "微信回调地址不在允许范围内";

std::string with_query(std::string_view base, std::string_view query) {
  return std::string(base) + "?" + std::string(query);
}
// The page's usual address, with the callback (already encoded or not) put in.
std::string address(std::string_view callback = kSiteCallback, std::string_view base = kQr) {
  // The encoded plus in state and the fragment at the end serve the round trip: an address that
  // was decoded and written back differently, or cut at the #, would no longer equal this text.
  return with_query(base, "appid=wx8a1b&redirect_uri=" + std::string(callback) +
                              "&response_type=code&scope=snsapi_login&state=s%2B1#wechat_redirect");
}

// The expected text shows which rule answered first. The row with an empty appid also has the
// callback x, which is no address, yet it must answer that a parameter is missing: the page's
// parameters are judged before the callback.
TEST(WeChatAuthAddress, RulesRunInOrderAndTheAddressIsHandedOnAsChecked) {
  struct Case {
    std::string text;
    std::string_view refused;  // empty: accepted
  };
  // Leaves out response_type and state, so that rows can add them wrong, twice or not at all while
  // the rest stays valid.
  const std::string params = "appid=wx1&redirect_uri=" + std::string(kSiteCallback) + "&scope=snsapi_login";
  // The host is compared without regard to case and port 443 counts as no port, but the path and
  // the parameter values must match exactly. A user part is refused even when it is empty, as in
  // the row with a bare @.
  const Case cases[] = {
      {address(), ""},
      {address("https://auth.kestrelfin.cn/auth/wechat/callback"), ""},
      {address("https%3A%2F%2Fkestrelfin.cn%3A443%2Fapi%2Fauth%2Fwechat%2Fcallback"), ""},
      {address(kSiteCallback, "HTTPS://Open.WeiXin.QQ.com/connect/qrconnect"), ""},
      {address(kSiteCallback, "https://open.weixin.qq.com:443/connect/qrconnect"), ""},
      // The address itself.
      {"open.weixin.qq.com/connect/qrconnect", kMalformed},
      {address(kSiteCallback, "https://open.weixin.qq.com\\connect/qrconnect"), kMalformed},
      {address(kSiteCallback, "https://open.weixin.qq.com/connect/qr\tconnect"), kMalformed},
      {address(kSiteCallback, "https://open.weixin.q%71.com/connect/qrconnect"), kMalformed},
      {address(kSiteCallback, "http://open.weixin.qq.com/connect/qrconnect"), kNotAllowed},
      {address(kSiteCallback, "https://open.weixin.qq.com.example.com/connect/qrconnect"), kNotAllowed},
      {address(kSiteCallback, "https://xopen.weixin.qq.com/connect/qrconnect"), kNotAllowed},
      {address(kSiteCallback, "https://open.weixin.qq.com/connect/qrconnect/"), kNotAllowed},
      {address(kSiteCallback, "https://open.weixin.qq.com/connect/QRconnect"), kNotAllowed},
      {address(kSiteCallback, "https://open.weixin.qq.com:8443/connect/qrconnect"), kNotAllowed},
      {address(kSiteCallback, "https://me:pw@open.weixin.qq.com/connect/qrconnect"), kNotAllowed},
      {address(kSiteCallback, "https://@open.weixin.qq.com/connect/qrconnect"), kNotAllowed},
      // The parameters; the first of two equal names counts, names are form-decoded too.
      {with_query(kQr, params + "&response_type=token&state=s"), kMissing},
      {with_query(kQr, params + "&response_type=Code&state=s"), kMissing},
      {with_query(kQr, params + "&response_type=code&response_type=token&state=s"), ""},
      {with_query(kQr, params + "&response_type=token&response_type=code&state=s"), kMissing},
      {with_query(kQr, params + "&response_type=code&state="), kMissing},
      {with_query(kQr, params + "&response_type=code"), kMissing},
      {with_query(kQr, "appid=&redirect_uri=x&scope=snsapi_login&response_type=code&state=s"), kMissing},
      {with_query(kQr, "appid=wx&redirect_uri=x&scope=snsapi_userinfo&response_type=code&state=s"), kMissing},
      {with_query(kQr, "app%69d=wx&redirect_uri=" + std::string(kSiteCallback) +
                           "&scope=snsapi%5Flogin&response_type=code&state=s+t"),
       ""},
      {std::string(kQr) + "#appid=wx&scope=snsapi_login&response_type=code&state=s", kMissing},
      {with_query(kQr, "appid=wx&scope=snsapi_login&response_type=code&state=s"), kNoCallback},
      {with_query(kQr, "appid=wx&scope=snsapi_login&response_type=code&state=s&redirect_uri"), kCallbackMalformed},
      {address("not%20an%20address"), kCallbackMalformed},
      {address("https%3A%2F%2Fkestrelfin.cn%5Capi%2Fauth%2Fwechat%2Fcallback"), kCallbackMalformed},
      // The callback.
      {address("https%3A%2F%2Fkestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback%3Fx%3D1"), kCallbackNotAllowed},
      {address("https%3A%2F%2Fkestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback%3F"), kCallbackNotAllowed},
      {address("https%3A%2F%2Fkestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback%23top"), kCallbackNotAllowed},
      {address("https%3A%2F%2Fkestrelfin.cn%3A8443%2Fapi%2Fauth%2Fwechat%2Fcallback"), kCallbackNotAllowed},
      {address("http%3A%2F%2Fkestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback"), kCallbackNotAllowed},
      {address("https%3A%2F%2Fwww.kestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback"), kCallbackNotAllowed},
      {address("https%3A%2F%2Fme%40kestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback"), kCallbackNotAllowed},
      {address("https%3A%2F%2Fauth.kestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback"), kCallbackNotAllowed},
      {address("https%3A%2F%2Fkestrelfin.cn%2Fauth%2Fwechat%2Fcallback"), kCallbackNotAllowed},
      {address("https%3A%2F%2Fkestrelfin.cn.example.com%2Fapi%2Fauth%2Fwechat%2Fcallback"), kCallbackNotAllowed},
  };
  for (const auto& c : cases) {
    auto url = open_wechat_auth_webview(c.text);
    if (c.refused.empty()) {
      // The streamed url.error() is evaluated only if the expectation fails, so it is not read
      // from an accepted address.
      EXPECT_TRUE(url) << c.text << ": " << url.error();
    } else {
      // An assert, because the next line reads an error that exists only if the address was
      // refused. A wrongly accepted row ends the test here, and the rows after it are not tried.
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error(), c.refused) << c.text;
    }
  }
  // What loads is the address written out again: lower-case host, no default port, the rest kept.
  auto url = open_wechat_auth_webview(address(kSiteCallback, "HTTPS://Open.WeiXin.QQ.com:443/connect/qrconnect"));
  ASSERT_TRUE(url);
  EXPECT_EQ(main::to_string(*url), address());
}

TEST(WeChatAuthPlacement, OffsetsRoundHalvesAwayFromZeroAndStayInThe32BitRange) {
  EXPECT_EQ(physical_offset(10.3, 1.5), 15);
  // The halves are the point: 1 × 0.5 = 0.5 gives 1, 3 × 0.5 = 1.5 gives 2 and -3 × 0.5 = -1.5
  // gives -2, where rounding towards positive infinity would give -1.
  EXPECT_EQ(physical_offset(1, 0.5), 1);
  EXPECT_EQ(physical_offset(3, 0.5), 2);
  EXPECT_EQ(physical_offset(-3, 0.5), -2);
  // Not-a-number becomes 0 and a product beyond 32 bits is held at the nearest limit. Converting
  // either one straight to an integer is undefined in C++.
  EXPECT_EQ(physical_offset(std::nan(""), 1.5), 0);
  EXPECT_EQ(physical_offset(1e12, 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(physical_offset(-1e12, 1), std::numeric_limits<std::int32_t>::min());
}

// Main on a 1.5 monitor: 800 × 600 logical (1200 × 900 physical) at (150, 150).
class WeChatAuthViewTest : public ::testing::Test {
 protected:
  // Makes main before each test. The checks here are EXPECT because gtest's fatal ASSERT forms
  // cannot be used in a constructor.
  WeChatAuthViewTest() {
    framework::Monitor m;
    m.name = "desk";
    m.primary = true;
    m.size = m.work_size = {3840, 2160};
    m.scale_factor = 1.5;
    app_.set_monitors({m});
    framework::WindowOptions o;
    o.label = "main";
    o.inner_size = {800, 600};
    o.position = framework::LogicalPosition{100, 100};
    auto made = app_.create_window(o);
    EXPECT_TRUE(made);
    main_ = *made;
    // The view is owned by main, and that needs a native handle: with 0 here, showing the view
    // fails before a window is created.
    main_->attach_native_handle(0x1001);
    // Keeps the position from the first change that finds the view visible. If the view were shown
    // before it was moved, its unplaced position would be stored and the later move would not
    // replace it.
    app_.on_window_changed([this](const framework::Window& w) {
      if (w.label() == kWeChatAuthLabel && w.is_visible() && !shown_at_) shown_at_ = w.outer_position();
    });
  }
  std::shared_ptr<framework::Window> view() { return app_.get_window(kWeChatAuthLabel); }
  // Passes the address through the real check, so a rule that wrongly refuses it shows up here and
  // not as a window failure.
  main::OpenUrl url(std::string_view callback = kSiteCallback) {
    auto checked = open_wechat_auth_webview(address(callback));
    EXPECT_TRUE(checked);
    return *checked;
  }

  framework::App app_;
  std::shared_ptr<framework::Window> main_;
  // Empty until the view has been seen visible, so comparing it with a position also fails when
  // the view never appeared.
  std::optional<framework::PhysicalPosition> shown_at_;
};

TEST_F(WeChatAuthViewTest, TheViewIsBuiltFramelessOwnedByMainAndShownOnlyOncePlaced) {
  ASSERT_TRUE(show_wechat_auth_webview(app_, url(), {10.3, 20, 320, 300}));
  auto v = view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->owner(), "main");
  EXPECT_EQ(v->title(), "微信登录");
  EXPECT_TRUE(v->is_remote());
  EXPECT_EQ(v->url().target, address());
  EXPECT_FALSE(v->decorations());
  EXPECT_TRUE(v->skip_taskbar());
  EXPECT_FALSE(v->shadow());
  EXPECT_FALSE(v->resizable());
  EXPECT_TRUE(v->is_visible());
  EXPECT_TRUE(v->is_focused());
  // The slot's 320 × 300 logical pixels times 1.5.
  EXPECT_EQ(v->inner_size(), (framework::PhysicalSize{480, 450}));
  // 10.3 × 1.5 = 15.45 → 15, 20 × 1.5 = 30, from main's client-area origin.
  EXPECT_EQ(v->outer_position(), (framework::PhysicalPosition{165, 180}));
  EXPECT_EQ(shown_at_, (framework::PhysicalPosition{165, 180})) << "it appeared before it was placed";
}

TEST_F(WeChatAuthViewTest, ASecondOpenNavigatesTheOneView) {
  ASSERT_TRUE(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300}));
  // Hidden first, so that the visibility check below proves that the second call shows the view
  // again.
  ASSERT_TRUE(view()->hide());
  ASSERT_TRUE(
      show_wechat_auth_webview(app_, url("https://auth.kestrelfin.cn/auth/wechat/callback"), {40, 0, 400, 300}));
  // Main and the one view; a second view would make three.
  EXPECT_EQ(app_.windows().size(), 2u);
  EXPECT_EQ(view()->url().target, address("https://auth.kestrelfin.cn/auth/wechat/callback"));
  // A reused view takes the new slot along with the new address: 40 × 1.5 = 60 is added to main's
  // 150, and 400 × 1.5 = 600 is the new width.
  EXPECT_EQ(view()->outer_position(), (framework::PhysicalPosition{210, 150}));
  EXPECT_EQ(view()->inner_size(), (framework::PhysicalSize{600, 450}));
  EXPECT_TRUE(view()->is_visible());

  // An existing view loads the address by navigation, so a refusal there has its own prefix in
  // front of the window's text.
  view()->set_fault(framework::WindowFault::Navigate, "navigation refused");
  EXPECT_EQ(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300}).error(), "刷新微信授权页失败: navigation refused");
}

TEST_F(WeChatAuthViewTest, TheViewGoesOnlyToWeChatsPageAndTheTwoCallbacks) {
  ASSERT_TRUE(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300}));
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // Host and path are judged as a pair, so swapping the paths of the two callback hosts is
  // refused. A query is allowed here because the sign-in returns with code and state in it,
  // whereas a redirect_uri that already has a query is refused by the address check.
  const Case cases[] = {
      {"https://open.weixin.qq.com/connect/qrconnect?appid=wx2&state=t", true},
      {"https://kestrelfin.cn/api/auth/wechat/callback?code=c&state=s", true},
      {"https://auth.kestrelfin.cn/auth/wechat/callback?code=c&state=s", true},
      {"https://open.weixin.qq.com/connect/oauth2/authorize", false},
      {"https://kestrelfin.cn/auth/wechat/callback?code=c", false},
      {"https://auth.kestrelfin.cn/api/auth/wechat/callback?code=c", false},
      {"https://www.kestrelfin.cn/api/auth/wechat/callback?code=c", false},
      {"https://kestrelfin.cn/", false},
      {"https://evil.example/connect/qrconnect", false},
  };
  for (const Case& c : cases) EXPECT_EQ(view()->navigate(std::string(c.url)).ok(), c.allowed) << c.url;
}

TEST_F(WeChatAuthViewTest, TheSlotMayEndOnePixelPastTheClientArea) {
  // In logical pixels 480.5 + 320 = 800.5 is within one pixel of main's width of 800, while 481.5
  // + 320 = 801.5 is not. The height works the same way: 300.5 + 300 = 600.5 passes and 301.5 +
  // 300 = 601.5 fails.
  EXPECT_TRUE(show_wechat_auth_webview(app_, url(), {480.5, 0, 320, 300}));
  EXPECT_TRUE(reposition_wechat_auth_webview(app_, {0, 300.5, 320, 300}).value());
  EXPECT_EQ(show_wechat_auth_webview(app_, url(), {481.5, 0, 320, 300}).error(), "微信授权区域超出主窗口");
  EXPECT_EQ(reposition_wechat_auth_webview(app_, {0, 301.5, 320, 300}).error(), "微信授权区域超出主窗口");
}

TEST_F(WeChatAuthViewTest, PlacingAndClosingWithoutAViewChangeNothing) {
  // The value tells whether there was a view to move, so a missing view is false and not an error.
  // Closing without a view succeeds too.
  EXPECT_FALSE(reposition_wechat_auth_webview(app_, {0, 0, 320, 300}).value());
  EXPECT_TRUE(close_wechat_auth_webview(app_));
  EXPECT_EQ(app_.windows().size(), 1u);

  ASSERT_TRUE(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300}));
  ASSERT_TRUE(reposition_wechat_auth_webview(app_, {10, 10, 320, 300}).value());
  EXPECT_EQ(view()->outer_position(), (framework::PhysicalPosition{165, 165}));
  EXPECT_TRUE(close_wechat_auth_webview(app_));
  // Pending work is run before the lookup, so the check holds even if the close is completed from
  // the queue.
  app_.run_pending();
  EXPECT_EQ(view(), nullptr);
}

TEST_F(WeChatAuthViewTest, WindowFailuresAnswerTheirTexts) {
  main_->attach_native_handle(0);
  EXPECT_EQ(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300}).error(),
            "关联微信授权页与主窗口失败: the window has no native handle");
  EXPECT_EQ(view(), nullptr) << "nothing was created";
  main_->attach_native_handle(0x1001);

  main_->set_fault(framework::WindowFault::InnerPosition, "no client rect");
  EXPECT_EQ(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300}).error(), "读取主窗口位置失败: no client rect");
  // The view is created before main's position is read, so this failure leaves a hidden window
  // behind. The table below relies on it, since it plants its faults on view().
  ASSERT_TRUE(view());
  EXPECT_FALSE(view()->is_visible()) << "a view that could not be placed stays hidden";
  main_->set_fault(framework::WindowFault::InnerPosition, std::nullopt);

  struct Case {
    framework::WindowFault fault;
    std::string_view text;
  };
  const Case cases[] = {
      {framework::WindowFault::SetSize, "设置微信授权页尺寸失败: refused"},
      {framework::WindowFault::SetPosition, "定位微信授权页失败: refused"},
      {framework::WindowFault::Show, "显示微信授权页失败: refused"},
  };
  for (const auto& c : cases) {
    view()->set_fault(c.fault, "refused");
    EXPECT_EQ(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300}).error(), c.text);
    // Cleared so that the next row reaches its own step and does not stop at this one.
    view()->set_fault(c.fault, std::nullopt);
  }
  view()->set_fault(framework::WindowFault::SetFocus, "no focus");
  EXPECT_TRUE(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300})) << "a refused focus is ignored";

  // Comes last because both calls look main up, and without it they have only this answer to give.
  ASSERT_TRUE(main_->destroy());
  EXPECT_EQ(show_wechat_auth_webview(app_, url(), {0, 0, 320, 300}).error(), "主窗口未找到");
  EXPECT_EQ(reposition_wechat_auth_webview(app_, {0, 0, 320, 300}).error(), "主窗口未找到");
}

}  // namespace
}  // namespace voxella::app
