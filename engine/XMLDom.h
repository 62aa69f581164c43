// XML DOM access shared by every reader and writer of XML in the program
// (the template, the bank service's requests and replies, the certificate
// chain document): MSXML through COM on the calling thread's apartment.
//
// Every document is created with DTDs prohibited, external resolution off and
// validation off. Wine's MSXML ignores ProhibitDTD, so a text that holds
// "<!DOCTYPE" (any letter case) is refused before it reaches the parser: no
// entity is ever expanded and nothing is ever fetched.
#pragma once

#include <windows.h>
#include <msxml2.h>

// Loads cbData bytes of UTF-8 XML text (not zero-terminated; the text ends at
// the first zero byte if there is one) into a new document that the caller
// releases.
//   0x80070057  null bytes or result pointer, or a zero length
//   0x800705B9  a text that holds a DOCTYPE, or any loadXML result but S_OK
//               (a parse error included)
//   the HRESULT of a failing creation, property set or UTF-8 conversion
// *ppDocument is null on failure.
HRESULT LoadXMLDom(const BYTE* pbData, DWORD cbData, IXMLDOMDocument** ppDocument);

// The document's last child node (the root element of a well-formed
// document), with a reference the caller releases. Null arguments give
// 0x80070057; a failing call or a document without children 0x800705B9.
HRESULT GetXMLRootNode(IXMLDOMDocument* pDocument, IXMLDOMNode** ppRootNode);

// The first child element of pNode, in document order, whose node name holds
// lpwName as a case-insensitive substring ("URL" also finds "OldURL"), with a
// reference the caller releases. Only elements are considered: comments,
// text and processing instructions never match.
//   0xA0001A30  no such child
//   0x800705B9  a failing DOM call
//   0x80070057  a null argument
HRESULT FindChildNode(IXMLDOMNode* pNode, LPCWSTR lpwName, IXMLDOMNode** ppChildNode);

// The node's text (get_text) as a new zero-terminated buffer that the caller
// frees with FreeBuffer. 0x800705B9 when the DOM call fails, 0x8007000E when
// the buffer cannot be allocated, 0x80070057 for null arguments.
HRESULT GetNodeValue(IXMLDOMNode* pNode, LPWSTR* lppwText);

// Appends a new element named lpwName (no namespace) holding the text lpwText
// as the last child of pParent. Markup characters in the text are escaped by
// the DOM when it is serialised. Any null argument gives 0x80070057, a
// failing DOM call its HRESULT. The element's name and text are traced.
HRESULT CreateandAppendXMLNode(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, LPCWSTR lpwName,
                               LPCWSTR lpwText);
// The same for secret values (a password): the text never reaches the trace.
HRESULT CreateandAppendXMLNode_NotTrace(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, LPCWSTR lpwName,
                                        LPCWSTR lpwText);
