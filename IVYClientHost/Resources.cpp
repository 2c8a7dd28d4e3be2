/*
 * Maps the two known string ids to fixed wide strings, choosing Chinese or English text by a flag
 * or, in the one-argument form, by the user's language; unknown ids give an empty string. Registry
 * updating does nothing and returns 0.
 */
#include "IVYClientHost/Resources.h"

#include "platform/CodePage.h"

#include <string>

std::wstring LoadStringResource(uint32_t id, bool chinese)
{
    switch (id) {
    case IDS_SERVICENAME:
        return L"IVYClientHost";
    case IDS_DESCRIPTION:
        return chinese ? L"身份认证组件核心服务，终止或禁用该服务会造成不能使用认证组件。"
                       : L"Authentication auth service, termination or disable the service will can not be normal auth.";
    default:
        return {};
    }
}

std::wstring LoadStringResource(uint32_t id)
{
    return LoadStringResource(id, UserLanguageIsChinese());
}

int32_t UpdateRegistryFromResource(bool /*bRegister*/, const wchar_t* /*appId*/)
{
    return 0;
}
