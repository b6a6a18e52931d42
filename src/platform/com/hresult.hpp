/*
 * Gives COM result codes as compile-time constants that need no Windows header, for code that
 * throws or compares them. Their trailing underscores keep the names clear of the macros that the
 * Windows headers define.
 */
#pragma once

#include <cstdint>

namespace com {

// HRESULT values as signed 32-bit integers, the way COM hands them over.
using HRESULT = std::int32_t;

// Failure codes have the top bit set and do not fit a signed 32-bit integer, so they are written
// unsigned and converted with their bits kept: 0x80004005 becomes -2147467259. Failures are
// therefore negative, and S_OK_ is zero.
constexpr HRESULT hr(std::uint32_t value) { return static_cast<HRESULT>(value); }

constexpr HRESULT S_OK_ = 0;
constexpr HRESULT DISP_E_UNKNOWNNAME_ = hr(0x80020006u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND_ = hr(0x80020003u);
constexpr HRESULT DISP_E_BADPARAMCOUNT_ = hr(0x8002000Eu);
constexpr HRESULT DISP_E_TYPEMISMATCH_ = hr(0x80020005u);
constexpr HRESULT DISP_E_BADINDEX_ = hr(0x8002000Bu);
constexpr HRESULT DISP_E_EXCEPTION_ = hr(0x80020009u);
constexpr HRESULT DISP_E_PARAMNOTFOUND_ = hr(0x80020004u);
constexpr HRESULT E_INVALIDARG_ = hr(0x80070057u);
constexpr HRESULT E_NOINTERFACE_ = hr(0x80004002u);
constexpr HRESULT E_FAIL_ = hr(0x80004005u);
constexpr HRESULT E_POINTER_ = hr(0x80004003u);
constexpr HRESULT E_OUTOFMEMORY_ = hr(0x8007000Eu);
constexpr HRESULT RPC_E_WRONG_THREAD_ = hr(0x8001010Eu);
constexpr HRESULT RPC_E_DISCONNECTED_ = hr(0x80010108u);
constexpr HRESULT RPC_E_CALL_REJECTED_ = hr(0x80010001u);
constexpr HRESULT RPC_E_CHANGED_MODE_ = hr(0x80010106u);
constexpr HRESULT CO_E_NOTINITIALIZED_ = hr(0x800401F0u);
constexpr HRESULT MK_E_UNAVAILABLE_ = hr(0x800401E3u);
constexpr HRESULT REGDB_E_CLASSNOTREG_ = hr(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING_ = hr(0x800401F3u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE_ = hr(0x80080005u);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED_ = hr(0x8002801Du);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND_ = hr(0x8002802Bu);

}  // namespace com
