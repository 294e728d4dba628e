// The restart task's registration and deletion where COM or the Task Scheduler answers otherwise
// than a working one: a thread that entered a single-threaded apartment first, and a scheduler that
// reports success without handing back its root folder.
#include <gtest/gtest.h>
#include <objbase.h>
#include <taskschd.h>

#include <thread>

#include "service/task_schedule_install.h"

namespace kestrun {
namespace {

TEST(RestartTask, RegistrationFromASingleThreadedApartmentEndsWithTheComError) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    auto installed = install_restart_task();
    CoUninitialize();
    ASSERT_FALSE(installed);
    const auto* com = std::get_if<TaskCom>(&installed.error());
    ASSERT_NE(com, nullptr);
    EXPECT_EQ(com->error.hresult, platform::hresult_changed_mode);
    const std::string text = task_error_text(installed.error());
    EXPECT_TRUE(text.starts_with("Failed with error '")) << text;
    EXPECT_TRUE(text.ends_with("(0x80010106)'") || text == "Failed with error '0x80010106'")
        << text;
  }).join();
}

// A Task Scheduler whose GetFolder reports success and hands back no folder: registered in this
// process as the class object of CLSID_TaskScheduler, so that the registration's own start-up
// creates it. Connect succeeds; nothing else is called.
class FolderlessTaskService final : public ITaskService {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_ITaskService) {
      *out = static_cast<ITaskService*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFolder(BSTR, ITaskFolder** folder) override {
    *folder = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG, IRunningTaskCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE NewTask(DWORD, ITaskDefinition**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Connect(VARIANT, VARIANT, VARIANT, VARIANT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetServer(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ConnectedUser(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ConnectedDomain(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HighestVersion(DWORD*) override { return E_NOTIMPL; }

 private:
  ULONG references_ = 1;
};

class FolderlessFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return service_.QueryInterface(iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  FolderlessTaskService service_;
};

// A root folder call that succeeds with no folder ends the registration and the deletion with Com
// and the HRESULT 0, before anything uses the folder.
TEST(RestartTask, ASuccessWithoutAFolderIsAComFailureWithHresultZero) {
  std::thread([] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    FolderlessFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TaskScheduler, &factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    const auto installed = install_restart_task();
    const auto uninstalled = uninstall_restart_task();
    CoRevokeClassObject(cookie);
    for (const auto* outcome : {&installed, &uninstalled}) {
      ASSERT_FALSE(*outcome);
      const auto* com = std::get_if<TaskCom>(&outcome->error());
      ASSERT_NE(com, nullptr);
      EXPECT_EQ(com->error.hresult, 0);
    }
  }).join();
}

}  // namespace
}  // namespace kestrun
