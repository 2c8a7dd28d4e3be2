/*
 * Maps each component error code to an English and a Chinese message template. ClientErrorMessage
 * looks the code up by a linear scan of MESSAGES, picks the language, and puts the caller's detail
 * in place of the template's "%s". Code 0 gives an empty message, and a code missing from the
 * table gives a generic one.
 */
#include "component/ClientErrors.h"

#include "foundation/TextHelpers.h"

namespace {

struct Message {
    uint32_t code;
    // Both templates hold at most one "%s"; those without one ignore the detail.
    const wchar_t* english;  // "%s": the detail
    const wchar_t* chinese;
};

// Order does not matter because lookup is linear. If a code were listed twice, only its first
// entry would ever be used.
constexpr Message MESSAGES[] = {
    {IVYREF_E_NOT_SUPPORTED, L"Not supported by this component", L"此组件不支持此操作"},
    {IVYREF_E_INVALID_ARGUMENT, L"Invalid argument", L"参数无效"},
    {IVYREF_E_NO_MATCHING_CERT, L"No certificate matches: plug in your token or change the filters",
     L"没有符合条件的证书：请插入证书介质或修改过滤条件"},
    {IVYREF_E_SEVERAL_CERTS, L"Several certificates match: add a filter", L"有多个证书符合条件：请添加过滤条件"},
    {IVYREF_E_CANCELLED, L"Cancelled by the user", L"用户已取消"},
    {IVYREF_E_PIN_INCORRECT, L"Wrong PIN for %s", L"%s 的口令错误"},
    {IVYREF_E_PIN_FEW_TRIES, L"Wrong PIN for %s: only a few tries are left before it locks",
     L"%s 的口令错误：剩余尝试次数不多，再错将被锁定"},
    {IVYREF_E_PIN_FINAL_TRY, L"Wrong PIN for %s: one try is left before it locks", L"%s 的口令错误：仅剩最后一次尝试机会"},
    {IVYREF_E_PIN_LOCKED, L"The PIN of %s is locked: ask your administrator to unlock it",
     L"%s 的口令已被锁定：请联系管理员解锁"},
    {IVYREF_E_MODULE_LOAD, L"The PKCS#11 module %s cannot be loaded: check pkcs11_module in IVYClient.conf",
     L"无法加载 PKCS#11 模块 %s：请检查 IVYClient.conf 中的 pkcs11_module"},
    {IVYREF_E_PKCS12_DAMAGED, L"The certificate file %s is damaged: export it again",
     L"证书文件 %s 已损坏：请重新导出"},
    {IVYREF_E_PKCS12_PROTECTION,
     L"The certificate file %s uses a protection that cannot be opened: export it again with a password and AES",
     L"证书文件 %s 的保护方式无法打开：请以口令和 AES 加密重新导出"},
    {IVYREF_E_UNKNOWN_DIGEST, L"Unknown digest algorithm: use SHA1, SHA256, SHA384, SHA512 or SM3",
     L"未知的摘要算法：请使用 SHA1、SHA256、SHA384、SHA512 或 SM3"},
    {IVYREF_E_UNKNOWN_FILTER, L"Unknown filter type or empty filter value", L"未知的过滤类型或过滤值为空"},
    {IVYREF_E_NO_PINENTRY, L"No PIN dialog could be shown: install pinentry or set pinentry in IVYClient.conf",
     L"无法显示口令对话框：请安装 pinentry 或在 IVYClient.conf 中设置 pinentry"},
    {IVYREF_E_TOKEN_FAILED, L"The token or key of %s failed the operation", L"%s 的证书介质或密钥操作失败"},
    {IVYREF_E_NO_SIGNATURE, L"Nothing has been signed yet", L"尚未进行签名"},
    {IVYREF_E_BAD_DATA, L"The data is not valid Base64", L"数据不是有效的 Base64 编码"},
    {IVYREF_E_CHOOSER_FAILED, L"The certificate chooser failed: check chooser in IVYClient.conf",
     L"证书选择程序运行失败：请检查 IVYClient.conf 中的 chooser"},
    {IVYREF_E_PIN_REJECTED, L"The new PIN is not accepted by %s: choose another one", L"%s 不接受新口令：请换一个口令"},
    {IVYREF_E_LAUNCH_FAILED, L"The browser could not be started: check that xdg-open works",
     L"无法启动浏览器：请检查 xdg-open 是否可用"},
    {IVYREF_E_NO_ROUTE, L"No route to the gateway address", L"没有到网关地址的路由"},
    {IVYREF_E_KEY_UNSUPPORTED, L"The key of %s cannot sign with this digest algorithm: choose another one",
     L"%s 的密钥不支持此摘要算法：请选择其他算法"},
    {IVYREF_E_WRITE_FAILED, L"The certificate file %s could not be written: check the folder's permissions",
     L"无法写入证书文件 %s：请检查文件夹权限"},
    {IVYREF_E_TOKEN_ABSENT, L"The token %s is not present: plug it in and try again", L"未找到证书介质 %s：请插入后重试"},
};

}  // namespace

std::wstring ClientErrorMessage(uint32_t code, const std::string& detail, bool chinese)
{
    // Zero means no failure, so there is nothing to say.
    if (code == 0)
        return {};
    for (const Message& message : MESSAGES) {
        if (message.code != code)
            continue;
        std::wstring text = chinese ? message.chinese : message.english;
        // Only the first "%s" is replaced, with the UTF-8 detail converted to wide text. For
        // example, IVYREF_E_PIN_INCORRECT with detail "Token A" gives "Wrong PIN for Token A".
        size_t place = text.find(L"%s");
        if (place != std::wstring::npos)
            text.replace(place, 2, Utf8ToWide(detail.c_str()));
        return text;
    }
    // Reached for any code that has no entry in MESSAGES.
    return chinese ? L"未知错误" : L"Unknown error";
}
