// The server module: one per process. It holds the lock count that decides whether the DLL may
// be unloaded, the module lock, the cached class object and the type information of IVX.
#pragma once

#include <ole2.h>
#include <windows.h>

#include <atomic>
#include <new>

namespace vx::com {

class ClassFactory;

class Module {
 public:
  Module() noexcept;
  // Nothing at destruction: it runs at process end too, when no other DLL may be called. Term
  // gives everything back.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool ready() const { return m_lockReady; }  // the module lock was prepared

  LONG Lock() { return InterlockedIncrement(&m_lockCount); }
  LONG Unlock() { return InterlockedDecrement(&m_lockCount); }
  LONG GetLockCount() const { return m_lockCount; }

  // The class object of VX, made on the first request and kept until Term.
  HRESULT GetClassObject(REFIID riid, void** ppv);

  // The type information of IVX from the registered type library, loaded once; a failed load
  // stores nothing, so the next call tries again. The pointer is borrowed.
  HRESULT GetTypeInfo(LCID lcid, ITypeInfo** out);

  // At unload by FreeLibrary: releases the type information and the class object and deletes
  // the module lock.
  void Term();

  HINSTANCE instance() const { return m_instance; }
  void set_instance(HINSTANCE h) { m_instance = h; }

 private:
  volatile LONG m_lockCount = 0;
  CRITICAL_SECTION m_lock;
  bool m_lockReady = false;
  std::atomic<ITypeInfo*> m_typeInfo{nullptr};
  ClassFactory* m_factory = nullptr;  // guarded by m_lock
  HINSTANCE m_instance = nullptr;
};

extern Module g_module;

// The AppID of the module, as the registry scripts receive it.
extern const wchar_t kAppId[];

}  // namespace vx::com
