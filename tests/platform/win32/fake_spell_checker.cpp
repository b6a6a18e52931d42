/*
 * Imitates the Windows spell checking service, steered by a script shared among its objects. The
 * source returned by fake_factory_source makes a factory, the factory makes a checker, and Check
 * makes an enumerator of errors. At each of these three stages the script can ask for a failure
 * code, or for a success code with a null pointer. Along the way the objects write into the script
 * the language tags, texts and working folders they saw and how many of them are alive, for a test
 * to read afterwards.
 */
#include "platform/win32/fake_spell_checker.hpp"

#include <utility>

namespace win32_test {

namespace {

using Script = std::shared_ptr<FakeSpellingScript>;

// IUnknown for one fake interface: counted references, the object deleted at zero.
template <class Interface>
class Counted : public Interface {
 public:
  // Raised here and lowered in the destructor, so the count returns to its starting value once
  // every reference is released; anything above that is an object still held.
  explicit Counted(Script script) : script_(std::move(script)) { ++script_->live_objects; }
  // Virtual because Release deletes through this base, and the derived class's members must be
  // destroyed too.
  virtual ~Counted() { --script_->live_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Read into a local first, since the member no longer exists after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Script script_;

 private:
  // The first reference belongs to whoever receives the new object, which is why the methods that
  // hand one out do not call AddRef.
  ULONG references_ = 1;
};

class FakeError final : public Counted<ISpellingError> {
 public:
  FakeError(Script script, FakeSpellingError error) : Counted(std::move(script)), error_(error) {}
  HRESULT STDMETHODCALLTYPE get_StartIndex(ULONG* value) override {
    // Written only when the scripted result is a success; otherwise the caller's variable keeps
    // its old value.
    if (SUCCEEDED(error_.start_read)) *value = error_.start;
    return error_.start_read;
  }
  HRESULT STDMETHODCALLTYPE get_Length(ULONG* value) override {
    if (SUCCEEDED(error_.length_read)) *value = error_.length;
    return error_.length_read;
  }
  HRESULT STDMETHODCALLTYPE get_CorrectiveAction(CORRECTIVE_ACTION* value) override {
    *value = CORRECTIVE_ACTION_GET_SUGGESTIONS;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Replacement(LPWSTR* value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }

 private:
  FakeSpellingError error_;
};

class FakeErrors final : public Counted<IEnumSpellingError> {
 public:
  FakeErrors(Script script, std::vector<FakeSpellingError> errors)
      : Counted(std::move(script)), errors_(std::move(errors)) {}
  HRESULT STDMETHODCALLTYPE Next(ISpellingError** value) override {
    // Runs forward once, with no way back to the start. S_FALSE passes the SUCCEEDED test, so a
    // caller has to look for S_OK or a non-null pointer to notice the end.
    if (next_ == errors_.size()) {
      *value = nullptr;
      return S_FALSE;
    }
    *value = new FakeError(script_, errors_[next_++]);
    return S_OK;
  }

 private:
  std::vector<FakeSpellingError> errors_;
  std::size_t next_ = 0;
};

class FakeChecker final : public Counted<ISpellChecker> {
 public:
  using Counted::Counted;
  HRESULT STDMETHODCALLTYPE Check(LPCWSTR text, IEnumSpellingError** value) override {
    const std::wstring checked(text);
    // Recorded before the scripted outcome is looked at, so texts whose check fails are listed as
    // well.
    script_->checked_texts.push_back(checked);
    script_->working_folders.push_back(std::filesystem::current_path());
    *value = nullptr;
    // With a successful check_result and enumerator_null set, the caller gets a success code and a
    // null pointer.
    if (FAILED(script_->check_result) || script_->enumerator_null) return script_->check_result;
    std::vector<FakeSpellingError> errors;
    // Errors come out grouped by word, not sorted by position. The search goes on behind each
    // match, so "aa" in "aaaa" gives starts 0 and 2. A match inside a longer word counts too. The
    // listed words must not be empty, since an empty one would be found at the same place without
    // end.
    for (const auto& word : script_->unknown_words)
      for (auto at = checked.find(word); at != std::wstring::npos; at = checked.find(word, at + word.size()))
        errors.push_back({static_cast<ULONG>(at), static_cast<ULONG>(word.size())});
    // Appended as scripted, without comparing them with the text, so they may name ranges that the
    // text does not have.
    errors.insert(errors.end(), script_->extra_errors.begin(), script_->extra_errors.end());
    *value = new FakeErrors(script_, std::move(errors));
    return S_OK;
  }
  // The members the service never calls.
  HRESULT STDMETHODCALLTYPE get_LanguageTag(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Suggest(LPCWSTR, IEnumString**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Add(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Ignore(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AutoCorrect(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOptionValue(LPCWSTR, BYTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_OptionIds(IEnumString**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Id(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_LocalizedName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SpellCheckerChanged(ISpellCheckerChangedEventHandler*, DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_SpellCheckerChanged(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOptionDescription(LPCWSTR, IOptionDescription**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ComprehensiveCheck(LPCWSTR, IEnumSpellingError**) override { return E_NOTIMPL; }
};

class FakeFactory final : public Counted<ISpellCheckerFactory> {
 public:
  using Counted::Counted;
  HRESULT STDMETHODCALLTYPE get_SupportedLanguages(IEnumString**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsSupported(LPCWSTR tag, WINBOOL* value) override {
    // CreateSpellChecker adds to the same list, so a client that asks first and then creates
    // leaves two entries.
    script_->language_tags.emplace_back(tag);
    if (SUCCEEDED(script_->is_supported_result)) *value = script_->supported;
    return script_->is_supported_result;
  }
  HRESULT STDMETHODCALLTYPE CreateSpellChecker(LPCWSTR tag, ISpellChecker** value) override {
    script_->language_tags.emplace_back(tag);
    *value = nullptr;
    // A successful create_result with checker_null set gives a success code and no checker.
    if (FAILED(script_->create_result) || script_->checker_null) return script_->create_result;
    *value = new FakeChecker(script_);
    return S_OK;
  }
};

}  // namespace

// The returned function shares ownership of the script, so it may outlive the caller's pointer.
// Each successful call makes a new factory whose one reference goes to the caller.
win32::SpellCheckerFactorySource fake_factory_source(std::shared_ptr<FakeSpellingScript> script) {
  return [script](ISpellCheckerFactory** factory) {
    // Check notes the folder in the same list, so the entries show in order where the process
    // stood at creation and at each check.
    script->working_folders.push_back(std::filesystem::current_path());
    *factory = nullptr;
    if (FAILED(script->factory_result) || script->factory_null) return script->factory_result;
    *factory = new FakeFactory(script);
    return S_OK;
  };
}

}  // namespace win32_test
